// The dialect's common functions for PostgreSQL (schema kiv_jet): operators, Like, texts.
#include "dblib/pg/pg_jet_sql.h"

namespace kivpg {

// The functions, with the dialect's rules: & treats a Null as an empty text unless both sides
// are Null; Like uses * ? # [list] [!list] and ignores case; Mid, Left, Right, InStr count from 1;
// \ and Mod round their operands to whole numbers first (half to even, as Access does).
extern const char* const kJetCommonSql = R"SQL(
CREATE SCHEMA IF NOT EXISTS kiv_jet;
DO $do$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_collation c JOIN pg_namespace n ON n.oid = c.collnamespace
                 WHERE n.nspname = 'kiv_jet' AND c.collname = 'nocase') THEN
    CREATE COLLATION kiv_jet.nocase (provider = icu, locale = 'und-u-ks-level2',
                                     deterministic = false);
  END IF;
END $do$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_concat(a text, b text) RETURNS text
  LANGUAGE sql IMMUTABLE AS
  $$ SELECT CASE WHEN a IS NULL AND b IS NULL THEN NULL
                 ELSE coalesce(a, '') || coalesce(b, '') END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_like_regex(p text) RETURNS text
  LANGUAGE plpgsql IMMUTABLE STRICT AS $$
DECLARE
  r text := '^';
  i int := 1;
  n int := length(p);
  c text;
  j int;
  body text;
BEGIN
  WHILE i <= n LOOP
    c := substr(p, i, 1);
    IF c = '*' THEN
      r := r || '.*';
    ELSIF c = '?' THEN
      r := r || '.';
    ELSIF c = '#' THEN
      r := r || '[0-9]';
    ELSIF c = '[' THEN
      j := strpos(substr(p, i + 1), ']');
      IF j = 0 THEN
        RAISE EXCEPTION 'Invalid pattern string: %', p;
      END IF;
      body := substr(p, i + 1, j - 1);
      IF body <> '' THEN
        IF left(body, 1) = '!' THEN
          r := r || '[^' || regexp_replace(substr(body, 2), '([\\^\]])', '\\\1', 'g') || ']';
        ELSE
          r := r || '[' || regexp_replace(body, '([\\^\]])', '\\\1', 'g') || ']';
        END IF;
      END IF;
      i := i + j;
    ELSE
      r := r || regexp_replace(c, '([.^$|()\[\]{}*+?\\])', '\\\1', 'g');
    END IF;
    i := i + 1;
  END LOOP;
  RETURN r || '$';
END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_like(a text, p text) RETURNS boolean
  LANGUAGE sql IMMUTABLE AS $$ SELECT a ~* kiv_jet.jet_like_regex(p) $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_add(a integer, b integer) RETURNS bigint
  LANGUAGE sql IMMUTABLE AS $$ SELECT a::bigint + b $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_add(a bigint, b bigint) RETURNS numeric
  LANGUAGE sql IMMUTABLE AS $$ SELECT a::numeric + b $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_add(a numeric, b numeric) RETURNS numeric
  LANGUAGE sql IMMUTABLE AS $$ SELECT a + b $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_add(a double precision, b double precision)
  RETURNS double precision LANGUAGE sql IMMUTABLE AS $$ SELECT a + b $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_add(a timestamp, b double precision) RETURNS timestamp
  LANGUAGE sql IMMUTABLE AS $$ SELECT a + b * interval '1 day' $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_add(a text, b text) RETURNS text
  LANGUAGE sql IMMUTABLE AS $$ SELECT a || b $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_sub(a integer, b integer) RETURNS bigint
  LANGUAGE sql IMMUTABLE AS $$ SELECT a::bigint - b $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_sub(a bigint, b bigint) RETURNS numeric
  LANGUAGE sql IMMUTABLE AS $$ SELECT a::numeric - b $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_sub(a numeric, b numeric) RETURNS numeric
  LANGUAGE sql IMMUTABLE AS $$ SELECT a - b $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_sub(a double precision, b double precision)
  RETURNS double precision LANGUAGE sql IMMUTABLE AS $$ SELECT a - b $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_sub(a timestamp, b double precision) RETURNS timestamp
  LANGUAGE sql IMMUTABLE AS $$ SELECT a - b * interval '1 day' $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_sub(a timestamp, b timestamp) RETURNS double precision
  LANGUAGE sql IMMUTABLE AS $$ SELECT extract(epoch FROM a - b)::double precision / 86400 $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_div(a double precision, b double precision)
  RETURNS double precision LANGUAGE sql IMMUTABLE AS $$ SELECT a / b $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_round_even(a numeric) RETURNS numeric
  LANGUAGE sql IMMUTABLE AS
  $$ SELECT CASE WHEN a - trunc(a) IN (0.5, -0.5) THEN 2 * round(a / 2) ELSE round(a) END $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_idiv(a numeric, b numeric) RETURNS bigint
  LANGUAGE sql IMMUTABLE AS
  $$ SELECT trunc(kiv_jet.jet_round_even(a) / kiv_jet.jet_round_even(b))::bigint $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_mod(a numeric, b numeric) RETURNS bigint
  LANGUAGE sql IMMUTABLE AS
  $$ SELECT mod(kiv_jet.jet_round_even(a), kiv_jet.jet_round_even(b))::bigint $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_pow(a double precision, b double precision)
  RETURNS double precision LANGUAGE sql IMMUTABLE AS $$ SELECT power(a, b) $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_left(s text, n integer) RETURNS text
  LANGUAGE sql IMMUTABLE AS $$ SELECT left(s, greatest(n, 0)) $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_right(s text, n integer) RETURNS text
  LANGUAGE sql IMMUTABLE AS $$ SELECT right(s, greatest(n, 0)) $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_mid(s text, i integer) RETURNS text
  LANGUAGE sql IMMUTABLE AS $$ SELECT substr(s, i) $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_mid(s text, i integer, n integer) RETURNS text
  LANGUAGE sql IMMUTABLE AS $$ SELECT substr(s, i, greatest(n, 0)) $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_len(s text) RETURNS bigint
  LANGUAGE sql IMMUTABLE AS $$ SELECT length(s)::bigint $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_ucase(s text) RETURNS text
  LANGUAGE sql IMMUTABLE AS $$ SELECT upper(s) $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_lcase(s text) RETURNS text
  LANGUAGE sql IMMUTABLE AS $$ SELECT lower(s) $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_trim(s text) RETURNS text
  LANGUAGE sql IMMUTABLE AS $$ SELECT btrim(s, ' ') $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_ltrim(s text) RETURNS text
  LANGUAGE sql IMMUTABLE AS $$ SELECT ltrim(s, ' ') $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_rtrim(s text) RETURNS text
  LANGUAGE sql IMMUTABLE AS $$ SELECT rtrim(s, ' ') $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_instr(s text, f text) RETURNS bigint
  LANGUAGE sql IMMUTABLE AS $$ SELECT strpos(lower(s), lower(f))::bigint $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_instr(start integer, s text, f text) RETURNS bigint
  LANGUAGE sql IMMUTABLE AS
  $$ SELECT CASE WHEN strpos(lower(substr(s, start)), lower(f)) = 0 THEN 0
                 ELSE strpos(lower(substr(s, start)), lower(f)) + start - 1 END::bigint $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_now() RETURNS timestamp
  LANGUAGE sql STABLE AS $$ SELECT localtimestamp(0) $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_date() RETURNS timestamp
  LANGUAGE sql STABLE AS $$ SELECT current_date::timestamp $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_time() RETURNS time
  LANGUAGE sql STABLE AS $$ SELECT localtime(0) $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_year(d timestamp) RETURNS integer
  LANGUAGE sql IMMUTABLE AS $$ SELECT extract(year FROM d)::integer $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_month(d timestamp) RETURNS integer
  LANGUAGE sql IMMUTABLE AS $$ SELECT extract(month FROM d)::integer $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_day(d timestamp) RETURNS integer
  LANGUAGE sql IMMUTABLE AS $$ SELECT extract(day FROM d)::integer $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_hour(d timestamp) RETURNS integer
  LANGUAGE sql IMMUTABLE AS $$ SELECT extract(hour FROM d)::integer $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_minute(d timestamp) RETURNS integer
  LANGUAGE sql IMMUTABLE AS $$ SELECT extract(minute FROM d)::integer $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_second(d timestamp) RETURNS integer
  LANGUAGE sql IMMUTABLE AS $$ SELECT floor(extract(second FROM d))::integer $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_int(a double precision) RETURNS double precision
  LANGUAGE sql IMMUTABLE AS $$ SELECT floor(a) $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_fix(a double precision) RETURNS double precision
  LANGUAGE sql IMMUTABLE AS $$ SELECT trunc(a) $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_space(n integer) RETURNS text
  LANGUAGE sql IMMUTABLE AS $$ SELECT repeat(' ', least(greatest(n, 0), 1048576)) $$;
CREATE OR REPLACE FUNCTION kiv_jet.jet_version() RETURNS text
  LANGUAGE sql IMMUTABLE AS $$ SELECT '@VERSION@'::text $$;
COMMENT ON FUNCTION kiv_jet.jet_version() IS '@VERSION@';
)SQL";

}  // namespace kivpg
