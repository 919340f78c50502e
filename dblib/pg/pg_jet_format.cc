// The dialect's Format for PostgreSQL.
#include "dblib/pg/pg_jet_sql.h"

namespace kivpg {

// Format: the named formats, date patterns, and number patterns of one to three sections, as
// the SQLite engine gives them. What only that engine does (a number shown as a date, the text
// patterns with @ & < > !, digit places with literals between them) fails with the reason.
extern const char* const kJetFormatSql = R"SQL(
-- A date by a pattern of Format: d dd ddd dddd ddddd dddddd, w ww, m mm mmm mmmm (minutes right
-- after an hour), q, y yy yyyy, h hh, n nn, s ss, ttttt, c, AM/PM am/pm A/P a/p AMPM, "text"
-- and \c literals.
CREATE OR REPLACE FUNCTION kiv_jet.jet_fmtdate(d timestamp, f text, first integer, week1 integer)
  RETURNS text LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
  lf text := lower(f);
  n integer := length(f);
  i integer := 1;
  r text := '';
  ampm boolean := strpos(lower(f), 'am/pm') > 0 OR strpos(lower(f), 'a/p') > 0 OR
                  strpos(lower(f), 'ampm') > 0;
  after_hour boolean := false;
  ch text;
  lc text;
  run integer;
  e integer;
  y integer := extract(year FROM d)::integer;
  mo integer := extract(month FROM d)::integer;
  dd integer := extract(day FROM d)::integer;
  hh integer := extract(hour FROM d)::integer;
  mi integer := extract(minute FROM d)::integer;
  ss integer := floor(extract(second FROM d))::integer;
  hour integer;
  months text[] := ARRAY['January', 'February', 'March', 'April', 'May', 'June', 'July',
                         'August', 'September', 'October', 'November', 'December'];
  days text[] := ARRAY['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday',
                       'Saturday'];
BEGIN
  hour := CASE WHEN NOT ampm THEN hh WHEN hh % 12 = 0 THEN 12 ELSE hh % 12 END;
  WHILE i <= n LOOP
    ch := substr(f, i, 1);
    lc := lower(ch);
    -- The run of the same letter, up to 8 (no pattern is longer).
    run := 1;
    WHILE run < 8 AND i + run <= n AND lower(substr(f, i + run, 1)) = lc LOOP
      run := run + 1;
    END LOOP;
    IF ch = '\' AND i < n THEN
      r := r || substr(f, i + 1, 1);
      i := i + 2;
      CONTINUE;
    END IF;
    IF ch = '"' THEN
      e := strpos(substr(f, i + 1), '"');
      IF e = 0 THEN
        r := r || substr(f, i + 1);
        i := n + 1;
      ELSE
        r := r || substr(f, i + 1, e - 1);
        i := i + e + 1;
      END IF;
      CONTINUE;
    END IF;
    IF substr(lf, i, 5) = 'am/pm' THEN
      r := r || CASE WHEN hh < 12 THEN CASE WHEN ch = 'A' THEN 'AM' ELSE 'am' END
                     ELSE CASE WHEN ch = 'A' THEN 'PM' ELSE 'pm' END END;
      i := i + 5;
      CONTINUE;
    END IF;
    IF substr(lf, i, 3) = 'a/p' THEN
      r := r || CASE WHEN hh < 12 THEN CASE WHEN ch = 'A' THEN 'A' ELSE 'a' END
                     ELSE CASE WHEN ch = 'A' THEN 'P' ELSE 'p' END END;
      i := i + 3;
      CONTINUE;
    END IF;
    IF substr(lf, i, 4) = 'ampm' THEN
      r := r || CASE WHEN hh < 12 THEN 'AM' ELSE 'PM' END;
      i := i + 4;
      CONTINUE;
    END IF;
    CASE lc
      WHEN 'y' THEN
        IF run >= 4 THEN
          r := r || y::text;
          run := 4;
        ELSIF run >= 2 THEN
          r := r || lpad((y % 100)::text, 2, '0');
          run := 2;
        ELSE
          r := r || extract(doy FROM d)::integer::text;
        END IF;
      WHEN 'q' THEN
        r := r || ((mo - 1) / 3 + 1)::text;
        run := 1;
      WHEN 'm' THEN
        IF run <= 2 AND after_hour THEN
          r := r || CASE WHEN run = 2 THEN lpad(mi::text, 2, '0') ELSE mi::text END;
        ELSIF run >= 4 THEN
          r := r || months[mo];
          run := 4;
        ELSIF run = 3 THEN
          r := r || left(months[mo], 3);
        ELSIF run = 2 THEN
          r := r || lpad(mo::text, 2, '0');
        ELSE
          r := r || mo::text;
        END IF;
        after_hour := false;
      WHEN 'd' THEN
        IF run >= 6 THEN
          r := r || kiv_jet.jet_fmtdate(d, 'dddd, mmmm d, yyyy', 1, 1);
          run := 6;
        ELSIF run = 5 THEN
          r := r || kiv_jet.jet_fmtdate(d, 'm/d/yyyy', 1, 1);
        ELSIF run = 4 THEN
          r := r || days[extract(dow FROM d)::integer + 1];
        ELSIF run = 3 THEN
          r := r || left(days[extract(dow FROM d)::integer + 1], 3);
        ELSIF run = 2 THEN
          r := r || lpad(dd::text, 2, '0');
        ELSE
          r := r || dd::text;
        END IF;
      WHEN 'w' THEN
        IF run >= 2 THEN
          r := r || kiv_jet.jet_weekofyear(d::date, first, week1)::text;
          run := 2;
        ELSE
          r := r || ((extract(dow FROM d)::integer + 1 - first + 7) % 7 + 1)::text;
        END IF;
      WHEN 'h' THEN
        r := r || CASE WHEN run >= 2 THEN lpad(hour::text, 2, '0') ELSE hour::text END;
        run := least(run, 2);
        after_hour := true;
        i := i + run;
        CONTINUE;
      WHEN 'n' THEN
        r := r || CASE WHEN run >= 2 THEN lpad(mi::text, 2, '0') ELSE mi::text END;
        run := least(run, 2);
      WHEN 's' THEN
        r := r || CASE WHEN run >= 2 THEN lpad(ss::text, 2, '0') ELSE ss::text END;
        run := least(run, 2);
      WHEN 't' THEN
        IF run >= 5 THEN
          r := r || kiv_jet.jet_fmtdate(d, 'h:nn:ss AM/PM', 1, 1);
          run := 5;
        ELSE
          r := r || repeat(ch, run);
        END IF;
      WHEN 'c' THEN
        r := r || kiv_jet.jet_gendate(d);
        run := 1;
      ELSE
        r := r || repeat(ch, run);
    END CASE;
    IF lc NOT IN (':', ' ', 'm') THEN after_hour := after_hour AND lc = 'h'; END IF;
    i := i + run;
  END LOOP;
  RETURN r;
END $$;
-- True when a pattern's first place outside quotes is a date's (before any 0 or #).
CREATE OR REPLACE FUNCTION kiv_jet.jet_isdatepattern(f text) RETURNS boolean
  LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
  quoted boolean := false;
  i integer := 1;
  c text;
BEGIN
  WHILE i <= length(f) LOOP
    c := lower(substr(f, i, 1));
    IF c = '"' THEN
      quoted := NOT quoted;
    ELSIF NOT quoted THEN
      IF c = '\' THEN
        i := i + 1;
      ELSIF c IN ('0', '#') THEN
        RETURN false;
      ELSIF c IN ('y', 'm', 'd', 'h', 'n', 's', 'q', 'w', 'c', 't') THEN
        RETURN true;
      END IF;
    END IF;
    i := i + 1;
  END LOOP;
  RETURN false;
END $$;
-- True when a pattern has a text place (@ &) or a text rule (< > !) outside quotes.
CREATE OR REPLACE FUNCTION kiv_jet.jet_istextpattern(f text) RETURNS boolean
  LANGUAGE sql IMMUTABLE AS
  $$ SELECT regexp_replace(regexp_replace(f, '"[^"]*("|$)', '', 'g'), '\\.', '', 'g') ~ '[@&<>!]' $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_notcarried(f text) RETURNS text
  LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  RAISE EXCEPTION 'The Format pattern ''%'' is not carried over to PostgreSQL for this value', f;
END $$;
-- The sections of a number pattern (positive;negative;zero), quotes and \ kept.
CREATE OR REPLACE FUNCTION kiv_jet.jet_sections(f text) RETURNS text[]
  LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
  out text[] := ARRAY[''];
  k integer := 1;
  i integer := 1;
  n integer := length(f);
  ch text;
  e integer;
BEGIN
  WHILE i <= n LOOP
    ch := substr(f, i, 1);
    IF ch = '"' THEN
      e := strpos(substr(f, i + 1), '"');
      IF e = 0 THEN e := n - i; END IF;
      out[k] := out[k] || substr(f, i, e + 1);
      i := i + e;
    ELSIF ch = '\' AND i < n THEN
      out[k] := out[k] || substr(f, i, 2);
      i := i + 1;
    ELSIF ch = ';' THEN
      k := k + 1;
      out[k] := '';
    ELSE
      out[k] := out[k] || ch;
    END IF;
    i := i + 1;
  END LOOP;
  RETURN out;
END $$;
-- |v| by one section of a number pattern: 0 and # places, '.', ',' thousands and scaling, '%',
-- E+ E- exponents, quoted and escaped literals.
CREATE OR REPLACE FUNCTION kiv_jet.jet_fmtsection(v double precision, f text) RETURNS text
  LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
  prefix text := '';
  suffix text := '';
  lit text;
  int_zeros integer := 0;
  dec_zeros integer := 0;
  dec_places integer := 0;
  seen_digit boolean := false;
  after_dot boolean := false;
  thousands boolean := false;
  percent boolean := false;
  sci boolean := false;
  exp_digits integer := 0;
  scaling integer := 0;
  exp_plus boolean := false;
  in_number boolean := false;
  number_done boolean := false;
  i integer := 1;
  n integer := length(f);
  j integer;
  e integer;
  eff integer;
  ch text;
  s text;
  ip text;
  dp text;
  m double precision;
  body text;
BEGIN
  WHILE i <= n LOOP
    ch := substr(f, i, 1);
    lit := NULL;
    IF ch = '"' THEN
      j := strpos(substr(f, i + 1), '"');
      IF j = 0 THEN
        lit := substr(f, i + 1);
        i := n;
      ELSE
        lit := substr(f, i + 1, j - 1);
        i := i + j;
      END IF;
    ELSIF ch = '\' AND i < n THEN
      i := i + 1;
      lit := substr(f, i, 1);
    ELSIF ch IN ('0', '#') AND number_done THEN
      -- Digit places with literals between them ("000-00-0000") fill the places one by one.
      RETURN kiv_jet.jet_notcarried(f);
    ELSIF ch IN ('0', '#') THEN
      seen_digit := true;
      in_number := true;
      IF after_dot THEN
        dec_places := dec_places + 1;
        IF ch = '0' THEN dec_zeros := dec_places; END IF;
      ELSIF ch = '0' THEN
        int_zeros := int_zeros + 1;
      END IF;
    ELSIF ch = '.' AND NOT number_done THEN
      after_dot := true;
      in_number := true;
      seen_digit := true;
    ELSIF ch = ',' AND NOT number_done AND in_number THEN
      -- A comma before more places of the whole part groups thousands; commas after the last
      -- of them divide by 1000 each.
      j := i + 1;
      WHILE j <= n AND substr(f, j, 1) = ',' LOOP j := j + 1; END LOOP;
      IF NOT after_dot AND j <= n AND substr(f, j, 1) IN ('0', '#') THEN
        thousands := true;
      ELSIF NOT after_dot THEN
        scaling := scaling + 1;
      END IF;
    ELSIF in_number AND lower(ch) = 'e' AND i < n AND substr(f, i + 1, 1) IN ('+', '-') THEN
      sci := true;
      exp_plus := substr(f, i + 1, 1) = '+';
      i := i + 2;
      WHILE i <= n AND substr(f, i, 1) IN ('0', '#') LOOP
        exp_digits := exp_digits + 1;
        i := i + 1;
      END LOOP;
      i := i - 1;
      number_done := true;
    ELSE
      IF ch = '%' THEN percent := true; END IF;
      IF in_number THEN number_done := true; END IF;
      lit := ch;
    END IF;
    IF lit IS NOT NULL THEN
      IF number_done OR seen_digit THEN
        suffix := suffix || lit;
      ELSE
        prefix := prefix || lit;
      END IF;
    END IF;
    i := i + 1;
  END LOOP;
  IF percent THEN v := v * 100; END IF;
  FOR k IN 1..least(scaling, 8) LOOP v := v / 1000; END LOOP;
  dec_places := least(dec_places, 30);
  dec_zeros := least(dec_zeros, 30);
  int_zeros := least(int_zeros, 300);
  exp_digits := least(exp_digits, 10);
  IF sci THEN
    e := CASE WHEN v = 0 THEN 0 ELSE floor(log(v))::integer END;
    m := v / 10::double precision ^ e;
    m := floor(m * 10::double precision ^ dec_places + 0.5) / 10::double precision ^ dec_places;
    IF m >= 10 THEN
      m := m / 10;
      e := e + 1;
    END IF;
    body := round(m::numeric, dec_places)::text || 'E' ||
            CASE WHEN e < 0 THEN '-' WHEN exp_plus THEN '+' ELSE '' END ||
            lpad(abs(e)::text, greatest(exp_digits, length(abs(e)::text)), '0');
  ELSE
    -- A double holds about 15 digits: places beyond them are zeros. Halves go away from zero,
    -- by the value's decimal digits (1.005 to two places is 1.01).
    eff := least(dec_places, 15);
    s := round(v::numeric, eff)::text;
    IF dec_places > eff THEN s := s || repeat('0', dec_places - eff); END IF;
    ip := split_part(s, '.', 1);
    dp := CASE WHEN strpos(s, '.') > 0 THEN split_part(s, '.', 2) ELSE '' END;
    WHILE length(dp) > dec_zeros AND right(dp, 1) = '0' LOOP dp := left(dp, -1); END LOOP;
    IF ip = '0' AND int_zeros = 0 THEN ip := ''; END IF;
    ip := lpad(ip, greatest(int_zeros, length(ip)), '0');
    IF thousands THEN ip := regexp_replace(ip, '([0-9])(?=([0-9]{3})+$)', '\1,', 'g'); END IF;
    body := ip || CASE WHEN after_dot THEN '.' || dp ELSE '' END;
  END IF;
  RETURN prefix || body || suffix;
END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_fmtnum(v double precision, f text) RETURNS text
  LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
  sec text[] := kiv_jet.jet_sections(f);
  s text;
BEGIN
  IF v < 0 AND array_length(sec, 1) >= 2 AND sec[2] <> '' THEN
    RETURN kiv_jet.jet_fmtsection(-v, sec[2]);
  END IF;
  IF v = 0 AND array_length(sec, 1) >= 3 AND sec[3] <> '' THEN
    RETURN kiv_jet.jet_fmtsection(0, sec[3]);
  END IF;
  s := kiv_jet.jet_fmtsection(abs(v), sec[1]);
  -- No "-0" when the rounded value is zero.
  IF v < 0 AND s ~ '[1-9]' THEN s := '-' || s; END IF;
  RETURN s;
END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_format(d timestamp, f text DEFAULT NULL,
                                              first double precision DEFAULT 1,
                                              week1 double precision DEFAULT 1)
  RETURNS text LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
  lf text := lower(coalesce(f, ''));
  named text;
BEGIN
  IF d IS NULL THEN RETURN NULL; END IF;
  IF lf = '' THEN RETURN kiv_jet.jet_gendate(d); END IF;
  named := CASE lf WHEN 'general date' THEN 'c' WHEN 'long date' THEN 'dddd, mmmm d, yyyy'
                   WHEN 'medium date' THEN 'dd-mmm-yy' WHEN 'short date' THEN 'm/d/yyyy'
                   WHEN 'long time' THEN 'h:nn:ss AM/PM' WHEN 'medium time' THEN 'hh:nn AM/PM'
                   WHEN 'short time' THEN 'hh:nn' END;
  IF named IS NOT NULL THEN RETURN kiv_jet.jet_fmtdate(d, named, 1, 1); END IF;
  IF kiv_jet.jet_isdatepattern(f) THEN
    RETURN kiv_jet.jet_fmtdate(d, f, kiv_jet.jet_firstday(first, 'Format'),
                               kiv_jet.jet_firstweek(week1, 'Format'));
  END IF;
  IF kiv_jet.jet_istextpattern(f) THEN RETURN kiv_jet.jet_notcarried(f); END IF;
  RETURN to_char(d, 'YYYY-MM-DD HH24:MI:SS');
END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_format(v double precision, f text DEFAULT NULL,
                                              first double precision DEFAULT 1,
                                              week1 double precision DEFAULT 1)
  RETURNS text LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
  lf text := lower(coalesce(f, ''));
  named text;
BEGIN
  IF v IS NULL THEN RETURN NULL; END IF;
  IF lf IN ('', 'general number') THEN RETURN kiv_jet.jet_numtext(v); END IF;
  IF lf IN ('yes/no', 'true/false', 'on/off') THEN
    RETURN CASE lf WHEN 'yes/no' THEN CASE WHEN v <> 0 THEN 'Yes' ELSE 'No' END
                   WHEN 'true/false' THEN CASE WHEN v <> 0 THEN 'True' ELSE 'False' END
                   ELSE CASE WHEN v <> 0 THEN 'On' ELSE 'Off' END END;
  END IF;
  named := CASE lf WHEN 'currency' THEN '$#,##0.00;($#,##0.00)' WHEN 'fixed' THEN '0.00'
                   WHEN 'standard' THEN '#,##0.00' WHEN 'percent' THEN '0.00%'
                   WHEN 'scientific' THEN '0.00E+00' END;
  IF named IS NOT NULL THEN RETURN kiv_jet.jet_fmtnum(v, named); END IF;
  -- A number as a date, and the text patterns, are the SQLite engine's only.
  IF lf IN ('general date', 'long date', 'medium date', 'short date', 'long time',
            'medium time', 'short time') OR kiv_jet.jet_isdatepattern(f) OR
     kiv_jet.jet_istextpattern(f) THEN
    RETURN kiv_jet.jet_notcarried(f);
  END IF;
  PERFORM kiv_jet.jet_firstday(first, 'Format'), kiv_jet.jet_firstweek(week1, 'Format');
  RETURN kiv_jet.jet_fmtnum(v, f);
END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_format(v numeric, f text DEFAULT NULL,
                                              first double precision DEFAULT 1,
                                              week1 double precision DEFAULT 1)
  RETURNS text LANGUAGE sql IMMUTABLE AS
  $$ SELECT kiv_jet.jet_format(v::double precision, f, first, week1) $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_format(v boolean, f text DEFAULT NULL,
                                              first double precision DEFAULT 1,
                                              week1 double precision DEFAULT 1)
  RETURNS text LANGUAGE sql IMMUTABLE AS
  $$ SELECT kiv_jet.jet_format(CASE WHEN v THEN -1 WHEN NOT v THEN 0 END::double precision, f,
                               first, week1) $$;
-- A text: one that reads as a number or an ISO date is formatted as that; any other is shown
-- as it is, a text pattern not being carried over.
CREATE OR REPLACE FUNCTION kiv_jet.jet_format(v text, f text DEFAULT NULL,
                                              first double precision DEFAULT 1,
                                              week1 double precision DEFAULT 1)
  RETURNS text LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
  t text := btrim(v, E' \t\r\n\f\v');
BEGIN
  IF v IS NULL THEN RETURN NULL; END IF;
  IF t ~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}( [0-9]{2}:[0-9]{2}:[0-9]{2})?$' THEN
    RETURN kiv_jet.jet_format(t::timestamp, f, first, week1);
  END IF;
  IF t ~ '^[-+]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][-+]?[0-9]+)?$' AND coalesce(f, '') <> '' THEN
    RETURN kiv_jet.jet_format(t::double precision, f, first, week1);
  END IF;
  IF coalesce(f, '') <> '' AND kiv_jet.jet_istextpattern(f) THEN
    RETURN kiv_jet.jet_notcarried(f);
  END IF;
  RETURN v;
END $$;
)SQL";

}  // namespace kivpg
