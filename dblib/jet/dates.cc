/*
 * Turns dates between three forms: a count of days, an OLE number and text. The arithmetic runs
 * through one day count over years that begin in March, and kOleEpoch shifts it so that 30
 * December 1899 is day 0. ParseDate tries a date with a named month first, then a date of numbers,
 * then a time alone; its helpers move an index along the text and fill a local Civil. That value
 * reaches the caller only once the whole text is used up and ValidCivil accepts it.
 */
#include "dblib/jet/dates.h"

#include <cctype>
#include <cmath>
#include <cstdio>

#include "dblib/jet/region.h"

namespace jet {

namespace {

// Days from 1 March of year 0 (proleptic Gregorian), the usual civil-date algorithm.
int64_t DaysFromEpoch0(int64_t y, int m, int d) {
  // January and February count as months of the year before, which puts the leap day last: 29
  // February 2024 becomes day 365 of year 2023, and no later month shifts.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are moved down first: year -1 gives era -1
  // and yoe 399, never a negative yoe.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // From March on, five months always take 153 days; the formula gives 0 for March, 31 for April
  // and 61 for May.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe;
}

const int64_t kOleEpoch = DaysFromEpoch0(1899, 12, 30);

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Reads an unsigned number of 1 to `max` digits at text[*i].
bool Digits(std::string_view t, size_t* i, int max, int* v, int* count = nullptr) {
  // Reading stops after max digits without failing, so with max 4 "12345" leaves the 5 for the
  // caller to refuse. With at most nine digits val cannot overflow.
  int n = 0, val = 0;
  while (*i < t.size() && n < max && std::isdigit(static_cast<unsigned char>(t[*i]))) {
    val = val * 10 + (t[*i] - '0');
    ++*i;
    ++n;
  }
  if (count != nullptr) *count = n;
  *v = val;
  return n > 0;
}

void Spaces(std::string_view t, size_t* i) {
  while (*i < t.size() && (t[*i] == ' ' || t[*i] == '\t')) ++*i;
}

bool ParseTime(std::string_view t, size_t* i, Civil* c) {
  int h, m, s = 0;
  if (!Digits(t, i, 2, &h) || *i >= t.size() || t[*i] != ':') return false;
  ++*i;
  if (!Digits(t, i, 2, &m)) return false;
  if (*i < t.size() && t[*i] == ':') {
    ++*i;
    if (!Digits(t, i, 2, &s)) return false;
    // Fractions of a second are dropped, as a stored date keeps whole seconds.
    if (*i < t.size() && t[*i] == '.') {
      ++*i;
      int f;
      int cnt;
      // The digits are taken nine at a time and thrown away, so a fraction of any length passes
      // without overflow.
      while (Digits(t, i, 9, &f, &cnt)) {
      }
    }
  }
  // Looks ahead on a copy, so that *i stays before the blanks when no AM or PM follows.
  size_t j = *i;
  Spaces(t, &j);
  if (j + 2 <= t.size()) {
    char a = static_cast<char>(std::toupper(static_cast<unsigned char>(t[j])));
    char b = static_cast<char>(std::toupper(static_cast<unsigned char>(t[j + 1])));
    if ((a == 'A' || a == 'P') && b == 'M') {
      // With AM or PM the hour must be 1 to 12: 12 AM becomes 0, 12 PM stays 12 and 2 PM becomes
      // 14, while 13 PM is refused.
      if (h < 1 || h > 12) return false;
      if (a == 'A' && h == 12) h = 0;
      if (a == 'P' && h != 12) h += 12;
      *i = j + 2;
    }
  }
  if (h > 23 || m > 59 || s > 59) return false;
  c->hour = h;
  c->minute = m;
  c->second = s;
  return true;
}

// A month written as a name: "Jan", "january", ... (at least three letters). 0 when not one.
int MonthByName(std::string_view w) {
  static const char* const kNames[] = {"january",   "february", "march",    "april",
                                       "may",       "june",     "july",     "august",
                                       "september", "october",  "november", "december"};
  // Three letters are the fewest that tell all months apart, as in "jun" and "jul" or "mar" and
  // "may".
  if (w.size() < 3) return 0;
  for (int m = 0; m < 12; ++m) {
    std::string_view n = kNames[m];
    if (w.size() > n.size()) continue;
    bool eq = true;
    for (size_t k = 0; k < w.size() && eq; ++k)
      eq = std::tolower(static_cast<unsigned char>(w[k])) == n[k];
    if (eq) return m + 1;
  }
  return 0;
}

// "15-Jan-2024", "15 January 2024", "Jan 15, 2024", "January 15 2024": a date with its month
// written as a name. On success *end is where the date ends (a time may follow).
// As MonthByName, for the names of `region` (full, or short as the region writes them; letters
// beyond ASCII compared as written).
int RegionMonthByName(std::string_view w, const Region& region) {
  // English names are tried first and may be shortened to a prefix; the region's names must match
  // in full length.
  if (int m = MonthByName(w)) return m;
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k)
      if (std::tolower(static_cast<unsigned char>(a[k])) !=
          std::tolower(static_cast<unsigned char>(b[k])))
        return false;
    return true;
  };
  for (int m = 0; m < 12; ++m)
    if (same(w, region.months[m]) || same(w, region.months_short[m])) return m + 1;
  return 0;
}

bool IsLetter(char ch) {
  // Bytes from 0x80 up count as letters so that a UTF-8 name such as "März" stays one word.
  return std::isalpha(static_cast<unsigned char>(ch)) || static_cast<unsigned char>(ch) >= 0x80;
}

bool ParseNamedMonth(std::string_view t, size_t start, Civil* c, size_t* end,
                     const Region& region) {
  size_t i = start;
  int parts[3] = {0, 0, 0};
  int month = 0, numbers = 0, month_at = -1, count = 0;
  int ndig[3] = {0, 0, 0};
  // Stops after three parts, so in "15 Jan 2024 10:30" the time is left unread and *end points
  // just behind 2024.
  while (count < 3 && i < t.size()) {
    // The point after a day written before its month's name: "15. März 2024".
    while (i < t.size() && (t[i] == ' ' || t[i] == '-' || t[i] == ',' || t[i] == '/' ||
                            (region.day_first && t[i] == '.')))
      ++i;
    if (i >= t.size()) break;
    if (IsLetter(t[i])) {
      size_t j = i;
      while (j < t.size() && IsLetter(t[j])) ++j;
      int m = RegionMonthByName(t.substr(i, j - i), region);
      // An unknown word or a second month means this is no such date; *c is still untouched, so
      // ParseDate can try its other forms.
      if (m == 0 || month != 0) return false;
      month = m;
      month_at = count++;
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(t[i]))) {
      int v, n;
      Digits(t, &i, 4, &v, &n);
      if (numbers >= 2) return false;
      ndig[numbers] = n;
      parts[numbers++] = v;
      ++count;
    } else {
      return false;
    }
  }
  if (month == 0 || numbers != 2) return false;
  // The day comes first unless the month does ("Jan 15, 2024"); the year is the other number.
  int day = parts[0], year = parts[1], year_digits = ndig[1];
  if (month_at == 2) return false;
  if (ndig[0] == 4) {  // "2024 Jan 15"
    year = parts[0];
    day = parts[1];
    year_digits = 4;
  }
  // The count of digits decides, not the value: "29" is 2029 and "30" is 1930, but "0029" stays
  // year 29, which ValidCivil later refuses.
  if (year_digits <= 2) year = year < 30 ? 2000 + year : 1900 + year;
  c->year = year;
  c->month = month;
  c->day = day;
  *end = i;
  return true;
}

}  // namespace

int64_t DaysFromCivil(int year, int month, int day) {
  return DaysFromEpoch0(year, month, day) - kOleEpoch;
}

void CivilFromDays(int64_t days, int* year, int* month, int* day) {
  int64_t z = days + kOleEpoch;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. On the last day of an era, 146096, this gives
  // 145999 / 365 = 399; without the last term it would be 400, a year too far.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts from March as 0, so 10 and 11 are January and February, which belong to the next
  // calendar year.
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = static_cast<int>(yoe + era * 400 + (m <= 2));
  *month = m;
  *day = d;
}

int DaysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

bool ValidCivil(const Civil& c) {
  return c.year >= kMinYear && c.year <= kMaxYear && c.month >= 1 && c.month <= 12 && c.day >= 1 &&
         c.day <= DaysInMonth(c.year, c.month) && c.hour >= 0 && c.hour <= 23 && c.minute >= 0 &&
         c.minute <= 59 && c.second >= 0 && c.second <= 59;
}

bool FromOle(double ole, Civil* c) {
  // A coarse bound that keeps the cast to whole days in range; the exact limit on years is tested
  // at the end, when *c is already filled.
  if (!std::isfinite(ole) || ole < -700000 || ole > 3000000) return false;
  // The whole part counts days, the fraction is the time of day whatever the sign.
  double whole = std::trunc(ole);
  // The fraction counts forward even for negative values: -1.25 is day -1 at 21600 seconds, 29
  // December 1899 06:00.
  int64_t secs = std::llround(std::fabs(ole - whole) * 86400.0);
  int64_t days = static_cast<int64_t>(whole);
  if (secs >= 86400) {
    secs -= 86400;
    days += ole < 0 ? -1 : 1;
  }
  CivilFromDays(days, &c->year, &c->month, &c->day);
  c->hour = static_cast<int>(secs / 3600);
  c->minute = static_cast<int>(secs / 60 % 60);
  c->second = static_cast<int>(secs % 60);
  return c->year >= kMinYear && c->year <= kMaxYear;
}

double ToOle(const Civil& c) {
  const double days = static_cast<double>(DaysFromCivil(c.year, c.month, c.day));
  const double frac = (c.hour * 3600 + c.minute * 60 + c.second) / 86400.0;
  // Before day 0 the time is subtracted, the form FromOle reads: day -1 at 06:00 gives -1.25.
  return days >= 0 ? days + frac : days - frac;
}

bool ParseDate(std::string_view t, Civil* out) { return ParseDate(t, out, UsEnglish()); }

bool ParseDate(std::string_view t, Civil* out, const Region& region) {
  size_t i = 0;
  Spaces(t, &i);
  Civil c;
  size_t start = i;
  int a, b, y, na, nb, ny;
  bool have_date = false;
  size_t named_end;
  if (ParseNamedMonth(t, start, &c, &named_end, region)) {
    i = named_end;
    have_date = true;
  } else if (Digits(t, &i, 4, &a, &na) && i < t.size() &&
             (t[i] == '-' || t[i] == '/' || (region.day_first && t[i] == '.'))) {
    char sep = t[i];
    ++i;
    // Both separators must be the same, so "1/15-2024" is refused.
    if (!Digits(t, &i, 2, &b, &nb) || i >= t.size() || t[i] != sep) return false;
    ++i;
    if (!Digits(t, &i, 4, &y, &ny)) return false;
    if (na == 4) {  // ISO: year first
      c.year = a;
      c.month = b;
      c.day = y;
      if (ny > 2) return false;
    } else {  // month/day/year, or day.month.year where the region writes the day first
      c.month = region.day_first ? b : a;
      c.day = region.day_first ? a : b;
      if (ny == 4) {
        c.year = y;
      } else if (ny <= 2) {
        c.year = y < 30 ? 2000 + y : 1900 + y;
      } else {
        c.year = y;
      }
    }
    have_date = true;
  } else {
    // Digits may have moved i past the hour of a text such as "10:30", so the time is read again
    // from the start.
    i = start;
  }
  size_t j = i;
  if (have_date) {
    if (j < t.size() && (t[j] == 'T' || t[j] == ' ')) {
      ++j;
      Spaces(t, &j);
      if (j < t.size() && std::isdigit(static_cast<unsigned char>(t[j]))) {
        if (!ParseTime(t, &j, &c)) return false;
      }
    }
  } else {
    // The date fields keep Civil's defaults, which puts a time alone on day 0.
    if (!ParseTime(t, &j, &c)) return false;
  }
  Spaces(t, &j);
  if (j != t.size()) return false;
  // The parsers above do not check the day against its month; "2/30/2024" is refused only here.
  if (!ValidCivil(c)) return false;
  *out = c;
  return true;
}

std::string FormatIso(const Civil& c) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  return buf;
}

bool LooksLikeStoredDate(std::string_view t) {
  // These two lengths also keep the index within kPat. Only the shape is tested, so month 99
  // passes.
  if (t.size() != 10 && t.size() != 19) return false;
  static const char kPat[] = "dddd-dd-dd dd:dd:dd";
  for (size_t i = 0; i < t.size(); ++i) {
    if (kPat[i] == 'd') {
      if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
    } else if (t[i] != kPat[i] && !(i == 10 && t[i] == 'T')) {
      return false;
    }
  }
  return true;
}

}  // namespace jet
