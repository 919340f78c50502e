// The dialect's date, number, text and conversion functions and aggregates for PostgreSQL.
#include "dblib/pg/pg_jet_sql.h"

namespace kivpg {

// Dates (DateAdd, DateDiff, DatePart, DateSerial, TimeSerial, Weekday, the names of months and
// days), Round, the conversions (CInt, CLng, CDbl, CCur, CStr, CDate) and the aggregates First,
// Last, StDev, StDevP, Var and VarP, then Replace, StrComp, InStrRev, StrReverse, Chr, Asc,
// String, Abs, Sgn, Sqr, Log, Exp, Atn, Sin, Cos, Tan, IsNumeric, IsDate, CBool, CByte, CSng,
// DateValue, TimeValue, Val, Str, Hex, Oct, CVar and CDec, with the results and messages of the SQLite engine's own:
// numbers are rounded half to even, dates lie in the years 100 to 9999, an interval is one of
// yyyy q m y d w ww h n s.
extern const char* const kJetDatesSql = R"SQL(
-- A double rounded half to even (round of a double rounds so, as the C library's rint does).
CREATE OR REPLACE FUNCTION kiv_jet.jet_bank(a double precision) RETURNS double precision
  LANGUAGE sql IMMUTABLE AS $$ SELECT round(a) $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_okdate(t timestamp, fn text) RETURNS timestamp
  LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  IF t IS NOT NULL AND (t < TIMESTAMP '0100-01-01' OR t >= TIMESTAMP '10000-01-01') THEN
    RAISE EXCEPTION 'Date out of range (years 100 to 9999) in function %', fn;
  END IF;
  RETURN t;
END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_interval(iv text, fn text) RETURNS text
  LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  IF iv IS NULL THEN
    RAISE EXCEPTION 'Invalid use of Null in function %', fn;
  END IF;
  RETURN lower(btrim(iv, E' \t\r\n\f\v'));
END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_firstday(v double precision, fn text) RETURNS integer
  LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  IF v IS NULL THEN RETURN 1; END IF;
  IF v < 0 OR v > 7 THEN
    RAISE EXCEPTION 'Invalid procedure call or argument in function %', fn;
  END IF;
  RETURN greatest(trunc(v)::integer, 1);
END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_firstweek(v double precision, fn text) RETURNS integer
  LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  IF v IS NULL THEN RETURN 1; END IF;
  IF v < 0 OR v > 3 THEN
    RAISE EXCEPTION 'Invalid procedure call or argument in function %', fn;
  END IF;
  RETURN greatest(trunc(v)::integer, 1);
END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_weekstart(d date, first integer) RETURNS date
  LANGUAGE sql IMMUTABLE AS
  $$ SELECT d - ((extract(dow FROM d)::integer + 1 - first + 7) % 7) $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_week1start(y integer, first integer, week1 integer)
  RETURNS date LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
  j date := make_date(y, 1, 1);
  s date := kiv_jet.jet_weekstart(make_date(y, 1, 1), first);
BEGIN
  IF (week1 = 2 AND j - s >= 4) OR (week1 = 3 AND s <> j) THEN s := s + 7; END IF;
  RETURN s;
END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_weekofyear(d date, first integer, week1 integer)
  RETURNS bigint LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
  s date := kiv_jet.jet_week1start(extract(year FROM d)::integer, first, week1);
BEGIN
  IF d < s THEN s := kiv_jet.jet_week1start(extract(year FROM d)::integer - 1, first, week1); END IF;
  RETURN (kiv_jet.jet_weekstart(d, first) - s) / 7 + 1;
END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_weekday(d timestamp, first double precision DEFAULT 1)
  RETURNS integer LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
  f integer := kiv_jet.jet_firstday(first, 'Weekday');
BEGIN
  IF d IS NULL THEN RETURN NULL; END IF;
  RETURN (extract(dow FROM d)::integer + 1 - f + 7) % 7 + 1;
END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_dateadd(iv text, n double precision, d timestamp)
  RETURNS timestamp LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
  i text := kiv_jet.jet_interval(iv, 'DateAdd');
  k bigint;
  months bigint;
  secs bigint;
BEGIN
  IF n IS NULL OR d IS NULL THEN RETURN NULL; END IF;
  IF abs(n) > 1e8 * 86400 THEN
    RAISE EXCEPTION 'Date out of range (years 100 to 9999) in function DateAdd';
  END IF;
  k := kiv_jet.jet_bank(n)::bigint;
  IF i IN ('yyyy', 'q', 'm') THEN
    months := k * CASE i WHEN 'yyyy' THEN 12 WHEN 'q' THEN 3 ELSE 1 END;
    IF extract(year FROM d)::bigint * 12 + extract(month FROM d)::bigint - 1 + months
         NOT BETWEEN 0 AND 120000 THEN
      RAISE EXCEPTION 'Date out of range (years 100 to 9999) in function DateAdd';
    END IF;
    -- A month's day past the end of the month it lands in becomes that month's last day.
    RETURN kiv_jet.jet_okdate(d + make_interval(months => months::integer), 'DateAdd');
  END IF;
  secs := k * CASE i WHEN 'd' THEN 86400 WHEN 'y' THEN 86400 WHEN 'w' THEN 86400
                     WHEN 'ww' THEN 604800 WHEN 'h' THEN 3600 WHEN 'n' THEN 60 WHEN 's' THEN 1
                     ELSE 0 END;
  IF secs = 0 AND i NOT IN ('d', 'y', 'w', 'ww', 'h', 'n', 's') THEN
    RAISE EXCEPTION 'Invalid procedure call or argument in function DateAdd';
  END IF;
  IF abs(secs) > 4000000::bigint * 86400 THEN
    RAISE EXCEPTION 'Date out of range (years 100 to 9999) in function DateAdd';
  END IF;
  RETURN kiv_jet.jet_okdate(d + make_interval(days => (secs / 86400)::integer,
                                              secs => secs % 86400), 'DateAdd');
END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_datediff(iv text, a timestamp, b timestamp,
                                                first double precision DEFAULT 1,
                                                week1 double precision DEFAULT 1)
  RETURNS bigint LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
  i text := kiv_jet.jet_interval(iv, 'DateDiff');
  f integer := kiv_jet.jet_firstday(first, 'DateDiff');
  w integer := kiv_jet.jet_firstweek(week1, 'DateDiff');
BEGIN
  IF a IS NULL OR b IS NULL THEN RETURN NULL; END IF;
  CASE i
    WHEN 'yyyy' THEN RETURN extract(year FROM b)::bigint - extract(year FROM a)::bigint;
    WHEN 'q' THEN
      RETURN (extract(year FROM b)::bigint * 4 + (extract(month FROM b)::bigint - 1) / 3) -
             (extract(year FROM a)::bigint * 4 + (extract(month FROM a)::bigint - 1) / 3);
    WHEN 'm' THEN
      RETURN (extract(year FROM b)::bigint * 12 + extract(month FROM b)::bigint) -
             (extract(year FROM a)::bigint * 12 + extract(month FROM a)::bigint);
    WHEN 'd', 'y' THEN RETURN b::date - a::date;
    WHEN 'w' THEN RETURN (b::date - a::date) / 7;
    WHEN 'ww' THEN
      RETURN (kiv_jet.jet_weekstart(b::date, f) - kiv_jet.jet_weekstart(a::date, f)) / 7;
    WHEN 'h' THEN
      RETURN floor(extract(epoch FROM b) / 3600)::bigint - floor(extract(epoch FROM a) / 3600)::bigint;
    WHEN 'n' THEN
      RETURN floor(extract(epoch FROM b) / 60)::bigint - floor(extract(epoch FROM a) / 60)::bigint;
    WHEN 's' THEN
      RETURN floor(extract(epoch FROM b))::bigint - floor(extract(epoch FROM a))::bigint;
    ELSE
      RAISE EXCEPTION 'Invalid procedure call or argument in function DateDiff';
  END CASE;
END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_datepart(iv text, d timestamp,
                                                first double precision DEFAULT 1,
                                                week1 double precision DEFAULT 1)
  RETURNS bigint LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
  i text := kiv_jet.jet_interval(iv, 'DatePart');
  f integer := kiv_jet.jet_firstday(first, 'DatePart');
  w integer := kiv_jet.jet_firstweek(week1, 'DatePart');
BEGIN
  IF d IS NULL THEN RETURN NULL; END IF;
  CASE i
    WHEN 'yyyy' THEN RETURN extract(year FROM d)::bigint;
    WHEN 'q' THEN RETURN (extract(month FROM d)::bigint - 1) / 3 + 1;
    WHEN 'm' THEN RETURN extract(month FROM d)::bigint;
    WHEN 'y' THEN RETURN extract(doy FROM d)::bigint;
    WHEN 'd' THEN RETURN extract(day FROM d)::bigint;
    WHEN 'w' THEN RETURN (extract(dow FROM d)::integer + 1 - f + 7) % 7 + 1;
    WHEN 'ww' THEN RETURN kiv_jet.jet_weekofyear(d::date, f, w);
    WHEN 'h' THEN RETURN extract(hour FROM d)::bigint;
    WHEN 'n' THEN RETURN extract(minute FROM d)::bigint;
    WHEN 's' THEN RETURN floor(extract(second FROM d))::bigint;
    ELSE
      RAISE EXCEPTION 'Invalid procedure call or argument in function DatePart';
  END CASE;
END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_dateserial(y double precision, m double precision,
                                                  d double precision)
  RETURNS timestamp LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
  yy bigint;
  total bigint;
  yr bigint;
BEGIN
  IF y IS NULL OR m IS NULL OR d IS NULL THEN
    RAISE EXCEPTION 'Invalid use of Null in function DateSerial';
  END IF;
  IF abs(y) > 1e9 OR abs(m) > 1e6 OR abs(d) > 1e8 THEN
    RAISE EXCEPTION 'Date out of range (years 100 to 9999) in function DateSerial';
  END IF;
  yy := kiv_jet.jet_bank(y)::bigint;
  -- Two-digit years: 0 to 29 are 2000 to 2029, 30 to 99 are 1930 to 1999.
  IF yy >= 0 AND yy < 30 THEN
    yy := yy + 2000;
  ELSIF yy >= 30 AND yy < 100 THEN
    yy := yy + 1900;
  END IF;
  IF yy < 0 OR yy > 20000 THEN
    RAISE EXCEPTION 'Date out of range (years 100 to 9999) in function DateSerial';
  END IF;
  total := yy * 12 + kiv_jet.jet_bank(m)::bigint - 1;
  yr := floor(total::numeric / 12)::bigint;
  IF yr < 100 OR yr > 9999 THEN
    RAISE EXCEPTION 'Date out of range (years 100 to 9999) in function DateSerial';
  END IF;
  RETURN kiv_jet.jet_okdate(
      (make_date(yr::integer, (total - yr * 12)::integer + 1, 1) +
       (kiv_jet.jet_bank(d)::bigint - 1)::integer)::timestamp, 'DateSerial');
END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_timeserial(h double precision, m double precision,
                                                  s double precision)
  RETURNS timestamp LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
  total bigint;
BEGIN
  IF h IS NULL OR m IS NULL OR s IS NULL THEN
    RAISE EXCEPTION 'Invalid use of Null in function TimeSerial';
  END IF;
  IF abs(h) > 1e9 OR abs(m) > 1e11 OR abs(s) > 1e12 OR
     abs(kiv_jet.jet_bank(h) * 3600 + kiv_jet.jet_bank(m) * 60 + kiv_jet.jet_bank(s)) >
       4000000.0 * 86400 THEN
    RAISE EXCEPTION 'Date out of range (years 100 to 9999) in function TimeSerial';
  END IF;
  total := (kiv_jet.jet_bank(h) * 3600 + kiv_jet.jet_bank(m) * 60 + kiv_jet.jet_bank(s))::bigint;
  RETURN kiv_jet.jet_okdate(TIMESTAMP '1899-12-30' +
                            make_interval(days => (total / 86400)::integer, secs => total % 86400),
                            'TimeSerial');
END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_monthname(n double precision, abbrev boolean DEFAULT false)
  RETURNS text LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
  k double precision;
  name text;
BEGIN
  IF n IS NULL THEN RAISE EXCEPTION 'Invalid use of Null in function MonthName'; END IF;
  k := kiv_jet.jet_bank(n);
  IF k < 1 OR k > 12 THEN
    RAISE EXCEPTION 'Invalid procedure call or argument in function MonthName';
  END IF;
  name := (ARRAY['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August',
                 'September', 'October', 'November', 'December'])[k::integer];
  RETURN CASE WHEN coalesce(abbrev, false) THEN left(name, 3) ELSE name END;
END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_weekdayname(n double precision,
                                                   abbrev boolean DEFAULT false,
                                                   first double precision DEFAULT 1)
  RETURNS text LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
  f integer := kiv_jet.jet_firstday(first, 'WeekdayName');
  k double precision;
  name text;
BEGIN
  IF n IS NULL THEN RAISE EXCEPTION 'Invalid use of Null in function WeekdayName'; END IF;
  k := kiv_jet.jet_bank(n);
  IF k < 1 OR k > 7 THEN
    RAISE EXCEPTION 'Invalid procedure call or argument in function WeekdayName';
  END IF;
  name := (ARRAY['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday',
                 'Saturday'])[(k::integer - 1 + f - 1) % 7 + 1];
  RETURN CASE WHEN coalesce(abbrev, false) THEN left(name, 3) ELSE name END;
END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_round(a integer, places double precision DEFAULT 0)
  RETURNS integer LANGUAGE sql IMMUTABLE AS $$ SELECT a $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_round(a bigint, places double precision DEFAULT 0)
  RETURNS bigint LANGUAGE sql IMMUTABLE AS $$ SELECT a $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_places(places double precision) RETURNS integer
  LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  IF places IS NULL THEN RAISE EXCEPTION 'Invalid use of Null in function Round'; END IF;
  IF kiv_jet.jet_bank(places) < 0 OR kiv_jet.jet_bank(places) > 22 THEN
    RAISE EXCEPTION 'Invalid procedure call or argument in function Round';
  END IF;
  RETURN kiv_jet.jet_bank(places)::integer;
END $$;
-- As a double, as the SQLite engine rounds: Round(2.345, 2) is 2.35, 2.345 * 100 being
-- 234.50000000000003.
CREATE OR REPLACE FUNCTION kiv_jet.jet_round(a double precision, places double precision DEFAULT 0)
  RETURNS double precision LANGUAGE sql IMMUTABLE AS
  $$ SELECT CASE WHEN a IS NULL THEN NULL
                 WHEN kiv_jet.jet_places(places) = 0 THEN round(a)
                 ELSE round(a * 10::double precision ^ kiv_jet.jet_places(places)) /
                      10::double precision ^ kiv_jet.jet_places(places) END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_round(a numeric, places double precision DEFAULT 0)
  RETURNS numeric LANGUAGE sql IMMUTABLE AS
  $$ SELECT kiv_jet.jet_round(a::double precision, places)::numeric $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_number(a text, fn text) RETURNS double precision
  LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  IF a IS NULL THEN RAISE EXCEPTION 'Invalid use of Null in function %', fn; END IF;
  RETURN btrim(a, E' \t\r\n\f\v')::double precision;
EXCEPTION WHEN invalid_text_representation THEN
  RAISE EXCEPTION 'Data type mismatch in function %', fn;
END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_whole(a double precision, lo double precision,
                                             hi double precision, fn text)
  RETURNS bigint LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  IF a IS NULL THEN RAISE EXCEPTION 'Invalid use of Null in function %', fn; END IF;
  IF a <> a OR kiv_jet.jet_bank(a) < lo OR kiv_jet.jet_bank(a) > hi THEN
    RAISE EXCEPTION 'Overflow in function %', fn;
  END IF;
  RETURN kiv_jet.jet_bank(a)::bigint;
END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_cint(a double precision) RETURNS smallint
  LANGUAGE sql IMMUTABLE AS $$ SELECT kiv_jet.jet_whole(a, -32768, 32767, 'CInt')::smallint $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_cint(a text) RETURNS smallint
  LANGUAGE sql IMMUTABLE AS $$ SELECT kiv_jet.jet_cint(kiv_jet.jet_number(a, 'CInt')) $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_cint(a boolean) RETURNS smallint
  LANGUAGE sql IMMUTABLE AS $$ SELECT kiv_jet.jet_cint(CASE WHEN a THEN -1 ELSE 0 END) $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_clng(a double precision) RETURNS integer
  LANGUAGE sql IMMUTABLE AS
  $$ SELECT kiv_jet.jet_whole(a, -2147483648, 2147483647, 'CLng')::integer $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_clng(a text) RETURNS integer
  LANGUAGE sql IMMUTABLE AS $$ SELECT kiv_jet.jet_clng(kiv_jet.jet_number(a, 'CLng')) $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_clng(a boolean) RETURNS integer
  LANGUAGE sql IMMUTABLE AS $$ SELECT kiv_jet.jet_clng(CASE WHEN a THEN -1 ELSE 0 END) $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_cdbl(a double precision) RETURNS double precision
  LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  IF a IS NULL THEN RAISE EXCEPTION 'Invalid use of Null in function CDbl'; END IF;
  RETURN a;
END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_cdbl(a text) RETURNS double precision
  LANGUAGE sql IMMUTABLE AS $$ SELECT kiv_jet.jet_number(a, 'CDbl') $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_cdbl(a boolean) RETURNS double precision
  LANGUAGE sql IMMUTABLE AS $$ SELECT kiv_jet.jet_cdbl(CASE WHEN a THEN -1 ELSE 0 END) $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_ccur(a numeric) RETURNS numeric
  LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  IF a IS NULL THEN RAISE EXCEPTION 'Invalid use of Null in function CCur'; END IF;
  IF abs(a) > 922337203685477 THEN RAISE EXCEPTION 'Overflow in function CCur'; END IF;
  RETURN kiv_jet.jet_round(a, 4);
END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_ccur(a double precision) RETURNS numeric
  LANGUAGE sql IMMUTABLE AS $$ SELECT kiv_jet.jet_ccur(a::numeric) $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_ccur(a text) RETURNS numeric
  LANGUAGE sql IMMUTABLE AS $$ SELECT kiv_jet.jet_ccur(kiv_jet.jet_number(a, 'CCur')::numeric) $$;
-- A numeric's text without the zeros ending its fraction (trim_scale is PostgreSQL 13's).
CREATE OR REPLACE FUNCTION kiv_jet.jet_nozeros(a numeric) RETURNS text
  LANGUAGE sql IMMUTABLE AS
  $$ SELECT CASE WHEN strpos(a::text, '.') > 0 THEN rtrim(rtrim(a::text, '0'), '.')
                 ELSE a::text END $$;
-- Access's text form of a number: up to 15 significant digits, 1E+20 style exponents.
CREATE OR REPLACE FUNCTION kiv_jet.jet_numtext(a double precision) RETURNS text
  LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
  e integer;
  m numeric;
BEGIN
  IF a IS NULL THEN RETURN NULL; END IF;
  IF a = 0 THEN RETURN '0'; END IF;
  IF a <> a OR a IN ('Infinity'::double precision, '-Infinity'::double precision) THEN
    RETURN a::text;
  END IF;
  -- The value's 15 significant digits (a double turns into a numeric of those).
  e := floor(log(abs(a::numeric)))::integer;
  IF e >= -4 AND e < 15 THEN RETURN kiv_jet.jet_nozeros(a::numeric); END IF;
  m := round(a::numeric / power(10::numeric, e), 14);
  IF abs(m) >= 10 THEN
    m := round(m / 10, 14);
    e := e + 1;
  END IF;
  RETURN kiv_jet.jet_nozeros(m) || 'E' || CASE WHEN e < 0 THEN '-' ELSE '+' END ||
         lpad(abs(e)::text, 2, '0');
END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_numtext(a numeric) RETURNS text
  LANGUAGE sql IMMUTABLE AS $$ SELECT kiv_jet.jet_numtext(a::double precision) $$;
-- Access's general date text: 1/15/2024, 1/15/2024 2:30:00 PM, or 2:30:00 PM alone on 30
-- December 1899.
CREATE OR REPLACE FUNCTION kiv_jet.jet_gendate(d timestamp) RETURNS text
  LANGUAGE sql IMMUTABLE AS
  $$ SELECT CASE WHEN d::time = '00:00' THEN to_char(d, 'FMMM/FMDD/YYYY')
                 WHEN d::date = DATE '1899-12-30' THEN to_char(d, 'FMHH12:MI:SS AM')
                 ELSE to_char(d, 'FMMM/FMDD/YYYY FMHH12:MI:SS AM') END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_cstr(a text) RETURNS text
  LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  IF a IS NULL THEN RAISE EXCEPTION 'Invalid use of Null in function CStr'; END IF;
  RETURN a;
END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_cstr(a double precision) RETURNS text
  LANGUAGE sql IMMUTABLE AS $$ SELECT kiv_jet.jet_cstr(kiv_jet.jet_numtext(a)) $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_cstr(a numeric) RETURNS text
  LANGUAGE sql IMMUTABLE AS $$ SELECT kiv_jet.jet_cstr(kiv_jet.jet_numtext(a)) $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_cstr(a bigint) RETURNS text
  LANGUAGE sql IMMUTABLE AS $$ SELECT kiv_jet.jet_cstr(a::text) $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_cstr(a timestamp) RETURNS text
  LANGUAGE sql IMMUTABLE AS $$ SELECT kiv_jet.jet_cstr(kiv_jet.jet_gendate(a)) $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_cstr(a boolean) RETURNS text
  LANGUAGE sql IMMUTABLE AS
  $$ SELECT kiv_jet.jet_cstr(CASE WHEN a THEN 'True' WHEN NOT a THEN 'False' END) $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_cdate(a timestamp) RETURNS timestamp
  LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  IF a IS NULL THEN RAISE EXCEPTION 'Invalid use of Null in function CDate'; END IF;
  RETURN kiv_jet.jet_okdate(a, 'CDate');
END $$;
-- A date text: ISO (2024-01-15 14:30:00), US (1/15/2024 2:30 PM; two-digit years 00 to 29 are
-- 2000 to 2029, 30 to 99 1930 to 1999), or a time alone, which lies on 30 December 1899.
CREATE OR REPLACE FUNCTION kiv_jet.jet_cdate(a text) RETURNS timestamp
  LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
  p text[];
  y integer;
  t text;
  r timestamp;
BEGIN
  IF a IS NULL THEN RAISE EXCEPTION 'Invalid use of Null in function CDate'; END IF;
  t := btrim(a, E' \t\r\n\f\v');
  BEGIN
    p := regexp_match(t, '^([0-9]{1,2})/([0-9]{1,2})/([0-9]{1,4})(\s+.*)?$');
    IF p IS NOT NULL THEN
      y := p[3]::integer;
      IF length(p[3]) <= 2 THEN y := y + CASE WHEN y < 30 THEN 2000 ELSE 1900 END; END IF;
      r := make_date(y, p[1]::integer, p[2]::integer)::timestamp;
      IF p[4] IS NOT NULL THEN r := r + btrim(p[4])::time; END IF;
    ELSIF t ~ '^[0-9]{1,2}:[0-9]{2}(:[0-9]{2})?(\s*[AaPp][Mm])?$' THEN
      r := TIMESTAMP '1899-12-30' + t::time;
    ELSIF t ~ '^[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([ T][0-9]{1,2}:[0-9]{2}(:[0-9]{2})?)?$' THEN
      r := t::timestamp;
    END IF;
  EXCEPTION WHEN invalid_datetime_format OR datetime_field_overflow OR invalid_text_representation
  THEN
    r := NULL;
  END;
  IF r IS NULL THEN RAISE EXCEPTION 'Data type mismatch in function CDate'; END IF;
  RETURN kiv_jet.jet_okdate(r, 'CDate');
END $$;
-- First and Last keep the first or last row's value, a Null included.
CREATE OR REPLACE FUNCTION kiv_jet.jet_first_step(s anyarray, v anyelement) RETURNS anyarray
  LANGUAGE sql IMMUTABLE AS $$ SELECT CASE WHEN s IS NULL THEN ARRAY[v] ELSE s END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_last_step(s anyarray, v anyelement) RETURNS anyarray
  LANGUAGE sql IMMUTABLE AS $$ SELECT ARRAY[v] $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_kept(s anyarray) RETURNS anyelement
  LANGUAGE sql IMMUTABLE AS $$ SELECT s[1] $$;
CREATE OR REPLACE AGGREGATE kiv_jet.jet_first(anyelement) (
  sfunc = kiv_jet.jet_first_step, stype = anyarray, finalfunc = kiv_jet.jet_kept);
CREATE OR REPLACE AGGREGATE kiv_jet.jet_last(anyelement) (
  sfunc = kiv_jet.jet_last_step, stype = anyarray, finalfunc = kiv_jet.jet_kept);
CREATE OR REPLACE AGGREGATE kiv_jet.jet_stdev(double precision) (
  sfunc = float8_accum, stype = float8[], finalfunc = float8_stddev_samp, initcond = '{0,0,0}');
CREATE OR REPLACE AGGREGATE kiv_jet.jet_stdevp(double precision) (
  sfunc = float8_accum, stype = float8[], finalfunc = float8_stddev_pop, initcond = '{0,0,0}');
CREATE OR REPLACE AGGREGATE kiv_jet.jet_var(double precision) (
  sfunc = float8_accum, stype = float8[], finalfunc = float8_var_samp, initcond = '{0,0,0}');
CREATE OR REPLACE AGGREGATE kiv_jet.jet_varp(double precision) (
  sfunc = float8_accum, stype = float8[], finalfunc = float8_var_pop, initcond = '{0,0,0}');
-- Texts, compared without regard to case unless the compare argument is 0 (binary).
CREATE OR REPLACE FUNCTION kiv_jet.jet_count(v double precision, fn text) RETURNS bigint
  LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  IF v IS NULL THEN RAISE EXCEPTION 'Invalid use of Null in function %', fn; END IF;
  IF v <> v OR kiv_jet.jet_bank(v) < 0 OR kiv_jet.jet_bank(v) > 2147483647 THEN
    RAISE EXCEPTION 'Invalid procedure call or argument in function %', fn;
  END IF;
  RETURN kiv_jet.jet_bank(v)::bigint;
END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_replace(s text, f text, w text,
                                               start double precision DEFAULT 1,
                                               cnt double precision DEFAULT -1,
                                               compare double precision DEFAULT 1)
  RETURNS text LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
  st bigint;
  c bigint;
  src text;
  hay text;
  needle text;
  r text := '';
  p integer;
  done bigint := 0;
BEGIN
  IF s IS NULL OR f IS NULL OR w IS NULL OR cnt IS NULL THEN
    RAISE EXCEPTION 'Invalid use of Null in function Replace';
  END IF;
  st := kiv_jet.jet_count(start, 'Replace');
  c := kiv_jet.jet_bank(cnt)::bigint;
  IF st < 1 OR c < -1 THEN
    RAISE EXCEPTION 'Invalid procedure call or argument in function Replace';
  END IF;
  IF st > length(s) THEN RETURN ''; END IF;
  src := substr(s, st::integer);
  IF f = '' OR c = 0 THEN RETURN src; END IF;
  IF compare IS NOT NULL AND compare = 0 THEN
    hay := src;
    needle := f;
  ELSE
    hay := lower(src);
    needle := lower(f);
  END IF;
  LOOP
    EXIT WHEN c >= 0 AND done >= c;
    p := strpos(hay, needle);
    EXIT WHEN p = 0;
    r := r || substr(src, 1, p - 1) || w;
    src := substr(src, p + length(needle));
    hay := substr(hay, p + length(needle));
    done := done + 1;
  END LOOP;
  RETURN r || src;
END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_strcomp(a text, b text, compare double precision DEFAULT 1)
  RETURNS integer LANGUAGE sql IMMUTABLE AS
  $$ SELECT CASE WHEN a IS NULL OR b IS NULL THEN NULL
                 WHEN compare IS NOT NULL AND compare = 0 THEN
                   CASE WHEN a COLLATE "C" < b THEN -1 WHEN a COLLATE "C" > b THEN 1 ELSE 0 END
                 ELSE CASE WHEN lower(a) COLLATE "C" < lower(b) THEN -1
                           WHEN lower(a) COLLATE "C" > lower(b) THEN 1 ELSE 0 END END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_instrrev(s text, f text, start double precision DEFAULT -1,
                                                compare double precision DEFAULT 1)
  RETURNS bigint LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
  st bigint;
  hay text;
  needle text;
  q integer;
BEGIN
  IF s IS NULL OR f IS NULL THEN RETURN NULL; END IF;
  IF start IS NULL THEN RAISE EXCEPTION 'Invalid use of Null in function InStrRev'; END IF;
  st := kiv_jet.jet_bank(start)::bigint;
  IF st = 0 OR st < -1 THEN
    RAISE EXCEPTION 'Invalid procedure call or argument in function InStrRev';
  END IF;
  IF compare IS NOT NULL AND compare = 0 THEN
    hay := s;
    needle := f;
  ELSE
    hay := lower(s);
    needle := lower(f);
  END IF;
  IF st = -1 THEN st := length(hay); END IF;
  IF st > length(hay) THEN RETURN 0; END IF;
  IF needle = '' THEN RETURN st; END IF;
  -- The last match lying wholly within the first st characters.
  q := strpos(reverse(left(hay, st::integer)), reverse(needle));
  RETURN CASE WHEN q = 0 THEN 0 ELSE st - q - length(needle) + 2 END;
END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_strreverse(s text) RETURNS text
  LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  IF s IS NULL THEN RAISE EXCEPTION 'Invalid use of Null in function StrReverse'; END IF;
  RETURN reverse(s);
END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_chr(n double precision) RETURNS text
  LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  IF n IS NULL THEN RAISE EXCEPTION 'Invalid use of Null in function Chr'; END IF;
  IF kiv_jet.jet_bank(n) < 1 OR kiv_jet.jet_bank(n) > 255 THEN
    RAISE EXCEPTION 'Invalid procedure call or argument in function Chr';
  END IF;
  RETURN chr(kiv_jet.jet_bank(n)::integer);
END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_asc(s text) RETURNS bigint
  LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  IF s IS NULL THEN RAISE EXCEPTION 'Invalid use of Null in function Asc'; END IF;
  IF s = '' THEN RAISE EXCEPTION 'Invalid procedure call or argument in function Asc'; END IF;
  RETURN ascii(s);
END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_string(n double precision, c text) RETURNS text
  LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
  k bigint := kiv_jet.jet_count(n, 'String');
BEGIN
  IF k > 1048576 THEN
    RAISE EXCEPTION 'Invalid procedure call or argument in function String';
  END IF;
  IF c IS NULL THEN RETURN NULL; END IF;
  IF c = '' THEN RAISE EXCEPTION 'Invalid procedure call or argument in function String'; END IF;
  RETURN repeat(left(c, 1), k::integer);
END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_string(n double precision, code double precision)
  RETURNS text LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  IF code IS NOT NULL AND (kiv_jet.jet_bank(code) < 1 OR kiv_jet.jet_bank(code) > 255) THEN
    RAISE EXCEPTION 'Invalid procedure call or argument in function String';
  END IF;
  RETURN kiv_jet.jet_string(n, chr(kiv_jet.jet_bank(code)::integer));
END $$;
-- Numbers.
CREATE OR REPLACE FUNCTION kiv_jet.jet_abs(a integer) RETURNS integer
  LANGUAGE sql IMMUTABLE AS $$ SELECT abs(a) $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_abs(a bigint) RETURNS bigint
  LANGUAGE sql IMMUTABLE AS $$ SELECT abs(a) $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_abs(a numeric) RETURNS numeric
  LANGUAGE sql IMMUTABLE AS $$ SELECT abs(a) $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_abs(a double precision) RETURNS double precision
  LANGUAGE sql IMMUTABLE AS $$ SELECT abs(a) $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_sgn(a double precision) RETURNS integer
  LANGUAGE sql IMMUTABLE AS $$ SELECT sign(a)::integer $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_sqr(a double precision) RETURNS double precision
  LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  IF a < 0 THEN RAISE EXCEPTION 'Invalid procedure call or argument in function Sqr'; END IF;
  RETURN sqrt(a);
END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_log(a double precision) RETURNS double precision
  LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  IF a <= 0 THEN RAISE EXCEPTION 'Invalid procedure call or argument in function Log'; END IF;
  RETURN ln(a);
END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_exp(a double precision) RETURNS double precision
  LANGUAGE sql IMMUTABLE AS $$ SELECT exp(a) $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_atn(a double precision) RETURNS double precision
  LANGUAGE sql IMMUTABLE AS $$ SELECT atan(a) $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_sin(a double precision) RETURNS double precision
  LANGUAGE sql IMMUTABLE AS $$ SELECT sin(a) $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_cos(a double precision) RETURNS double precision
  LANGUAGE sql IMMUTABLE AS $$ SELECT cos(a) $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_tan(a double precision) RETURNS double precision
  LANGUAGE sql IMMUTABLE AS $$ SELECT tan(a) $$;
-- Tests and the remaining conversions.
CREATE OR REPLACE FUNCTION kiv_jet.jet_isnumeric(a double precision) RETURNS boolean
  LANGUAGE sql IMMUTABLE AS $$ SELECT a IS NOT NULL $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_isnumeric(a text) RETURNS boolean
  LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  IF a IS NULL OR btrim(a, E' \t\r\n\f\v') = '' THEN RETURN false; END IF;
  PERFORM kiv_jet.jet_number(a, 'IsNumeric');
  RETURN true;
EXCEPTION WHEN raise_exception THEN
  RETURN false;
END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_isdate(a timestamp) RETURNS boolean
  LANGUAGE sql IMMUTABLE AS $$ SELECT a IS NOT NULL $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_isdate(a text) RETURNS boolean
  LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  IF a IS NULL THEN RETURN false; END IF;
  PERFORM kiv_jet.jet_cdate(a);
  RETURN true;
EXCEPTION WHEN raise_exception THEN
  RETURN false;
END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_cbool(a double precision) RETURNS boolean
  LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  IF a IS NULL THEN RAISE EXCEPTION 'Invalid use of Null in function CBool'; END IF;
  RETURN a <> 0;
END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_cbool(a text) RETURNS boolean
  LANGUAGE sql IMMUTABLE AS $$ SELECT kiv_jet.jet_cbool(kiv_jet.jet_number(a, 'CBool')) $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_cbool(a boolean) RETURNS boolean
  LANGUAGE sql IMMUTABLE AS
  $$ SELECT kiv_jet.jet_cbool(CASE WHEN a THEN -1 WHEN NOT a THEN 0 END::double precision) $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_cbyte(a double precision) RETURNS smallint
  LANGUAGE sql IMMUTABLE AS $$ SELECT kiv_jet.jet_whole(a, 0, 255, 'CByte')::smallint $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_cbyte(a text) RETURNS smallint
  LANGUAGE sql IMMUTABLE AS $$ SELECT kiv_jet.jet_cbyte(kiv_jet.jet_number(a, 'CByte')) $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_csng(a double precision) RETURNS real
  LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  IF a IS NULL THEN RAISE EXCEPTION 'Invalid use of Null in function CSng'; END IF;
  IF abs(a) > 3.402823466e38 THEN RAISE EXCEPTION 'Overflow in function CSng'; END IF;
  RETURN a::real;
END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_csng(a text) RETURNS real
  LANGUAGE sql IMMUTABLE AS $$ SELECT kiv_jet.jet_csng(kiv_jet.jet_number(a, 'CSng')) $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_datevalue(a timestamp) RETURNS timestamp
  LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  IF a IS NULL THEN RAISE EXCEPTION 'Invalid use of Null in function DateValue'; END IF;
  RETURN kiv_jet.jet_okdate(date_trunc('day', a), 'DateValue');
END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_datevalue(a text) RETURNS timestamp
  LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  IF a IS NULL THEN RAISE EXCEPTION 'Invalid use of Null in function DateValue'; END IF;
  RETURN kiv_jet.jet_datevalue(kiv_jet.jet_cdate(a));
END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_timevalue(a timestamp) RETURNS timestamp
  LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  IF a IS NULL THEN RAISE EXCEPTION 'Invalid use of Null in function TimeValue'; END IF;
  RETURN TIMESTAMP '1899-12-30' + a::time;
END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_timevalue(a text) RETURNS timestamp
  LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  IF a IS NULL THEN RAISE EXCEPTION 'Invalid use of Null in function TimeValue'; END IF;
  RETURN kiv_jet.jet_timevalue(kiv_jet.jet_cdate(a));
END $$;
-- A value as & joins it: numbers as Access shows them, dates as their general date text, Yes/No
-- as True or False, any other type by its PostgreSQL text.
CREATE OR REPLACE FUNCTION kiv_jet.jet_text(a text) RETURNS text
  LANGUAGE sql IMMUTABLE AS $$ SELECT a $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_text(a bigint) RETURNS text
  LANGUAGE sql IMMUTABLE AS $$ SELECT a::text $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_text(a numeric) RETURNS text
  LANGUAGE sql IMMUTABLE AS $$ SELECT kiv_jet.jet_numtext(a) $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_text(a double precision) RETURNS text
  LANGUAGE sql IMMUTABLE AS $$ SELECT kiv_jet.jet_numtext(a) $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_text(a timestamp) RETURNS text
  LANGUAGE sql IMMUTABLE AS $$ SELECT kiv_jet.jet_gendate(a) $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_text(a boolean) RETURNS text
  LANGUAGE sql IMMUTABLE AS $$ SELECT CASE WHEN a THEN 'True' WHEN NOT a THEN 'False' END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_text(a anyelement) RETURNS text
  LANGUAGE sql IMMUTABLE AS $$ SELECT a::text $$;
-- Val reads a number from the start of a text, blanks skipped, up to the first character that
-- cannot continue it; &H and &O numbers of up to 16 bits are Integers, of up to 32 bits Longs.
CREATE OR REPLACE FUNCTION kiv_jet.jet_val(a double precision) RETURNS double precision
  LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  IF a IS NULL THEN RAISE EXCEPTION 'Invalid use of Null in function Val'; END IF;
  RETURN a;
END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_val(a text) RETURNS double precision
  LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
  s text;
  m text[];
  v numeric := 0;
  base integer;
  k integer;
BEGIN
  IF a IS NULL THEN RAISE EXCEPTION 'Invalid use of Null in function Val'; END IF;
  s := regexp_replace(a, '[ \t\n\r]', '', 'g');
  m := regexp_match(s, '^&([HhOo])([0-9A-Fa-f]*)');
  IF m IS NOT NULL AND length(s) > 2 THEN
    base := CASE WHEN lower(m[1]) = 'h' THEN 16 ELSE 8 END;
    FOR k IN 1..length(m[2]) LOOP
      EXIT WHEN strpos(left('0123456789abcdef', base), lower(substr(m[2], k, 1))) = 0;
      v := v * base + strpos('0123456789abcdef', lower(substr(m[2], k, 1))) - 1;
      IF v > 4294967295 THEN RAISE EXCEPTION 'Overflow in function Val'; END IF;
    END LOOP;
    IF v <= 65535 THEN
      RETURN CASE WHEN v > 32767 THEN v - 65536 ELSE v END;
    END IF;
    RETURN CASE WHEN v > 2147483647 THEN v - 4294967296 ELSE v END;
  END IF;
  m := regexp_match(s, '^([-+]?)([0-9]*\.?[0-9]*)(([eEdD])([-+]?[0-9]+))?');
  IF m IS NULL OR m[2] !~ '[0-9]' THEN RETURN 0; END IF;
  RETURN (m[1] || m[2] || CASE WHEN m[3] IS NULL THEN '' ELSE 'e' || m[5] END)::double precision;
END $$;
-- Str: a number's text with a blank for the sign of a positive one, a fraction without its
-- leading zero (" .5", "-.25").
CREATE OR REPLACE FUNCTION kiv_jet.jet_str(a double precision) RETURNS text
  LANGUAGE sql IMMUTABLE AS
  $$ SELECT CASE WHEN a >= 0 THEN ' ' ELSE '' END ||
            regexp_replace(kiv_jet.jet_numtext(a), '^(-?)0\.', '\1.') $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_str(a text) RETURNS text
  LANGUAGE sql IMMUTABLE AS
  $$ SELECT kiv_jet.jet_str(CASE WHEN a IS NOT NULL THEN kiv_jet.jet_number(a, 'Str') END) $$;
-- Hex and Oct: the whole number nearest the value in base 16 or 8; a negative one as its two's
-- complement of 16 bits down to -32768, of 32 bits below.
CREATE OR REPLACE FUNCTION kiv_jet.jet_radix(a double precision, base integer, fn text)
  RETURNS text LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
  v bigint;
  r text := '';
BEGIN
  IF a IS NULL THEN RETURN NULL; END IF;
  IF NOT (kiv_jet.jet_bank(a) >= -2147483648 AND kiv_jet.jet_bank(a) <= 2147483647) THEN
    RAISE EXCEPTION 'Overflow in function %', fn;
  END IF;
  v := kiv_jet.jet_bank(a)::bigint;
  IF v < -32768 THEN
    v := v + 4294967296;
  ELSIF v < 0 THEN
    v := v + 65536;
  END IF;
  LOOP
    r := substr('0123456789ABCDEF', (v % base)::integer + 1, 1) || r;
    v := v / base;
    EXIT WHEN v = 0;
  END LOOP;
  RETURN r;
END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_hex(a double precision) RETURNS text
  LANGUAGE sql IMMUTABLE AS $$ SELECT kiv_jet.jet_radix(a, 16, 'Hex') $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_oct(a double precision) RETURNS text
  LANGUAGE sql IMMUTABLE AS $$ SELECT kiv_jet.jet_radix(a, 8, 'Oct') $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_cvar(a anyelement) RETURNS anyelement
  LANGUAGE sql IMMUTABLE AS $$ SELECT a $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_cvar(a text) RETURNS text
  LANGUAGE sql IMMUTABLE AS $$ SELECT a $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_cdec(a double precision) RETURNS numeric
  LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  IF a IS NULL THEN RAISE EXCEPTION 'Invalid use of Null in function CDec'; END IF;
  RETURN a::numeric;
END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_cdec(a text) RETURNS numeric
  LANGUAGE sql IMMUTABLE AS $$ SELECT kiv_jet.jet_cdec(kiv_jet.jet_number(a, 'CDec')) $$;
)SQL";

}  // namespace kivpg
