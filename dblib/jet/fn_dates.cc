// The dialect's date functions: Date, Now, Year ... DateAdd, DateDiff, DatePart, DateSerial.
#include "dblib/jet/fn_common.h"

#include <time.h>

#include <algorithm>
#include <cmath>

#include "dblib/jet/dates.h"
#include "shared/sys.h"

namespace jet::fn {

// Day of the week, 1 = Sunday.
int DayOfWeek(const Civil& c) {
  int64_t d = DaysFromCivil(c.year, c.month, c.day);
  // Day 0 is 30 December 1899, a Saturday, so the 6 shifts the count: day 0 gives (0 + 7 + 6) % 7
  // + 1 = 7. The 7 is there because % keeps the sign of a negative day: day -1 gives (-1 + 13) % 7
  // + 1 = 6, a Friday.
  return static_cast<int>(((d % 7) + 7 + 6) % 7) + 1;
}

// Weekday relative to a first day of the week (1 = Sunday ... 7 = Saturday; 0 = the region's).
int WeekdayFrom(const Civil& c, int first) {
  if (first == 0) first = CurrentRegion().first_day;
  // The 7 keeps the difference from going negative. With weeks beginning on Monday (first 2), a
  // Sunday gives (1 - 2 + 7) % 7 + 1 = 7, the last day of the week.
  return (DayOfWeek(c) - first + 7) % 7 + 1;
}

// Reads the optional firstdayofweek at argv[k]. An absent or null argument means Sunday, not the
// region's first day; only an explicit 0 asks for the region's. On true, *first is ready for
// WeekdayFrom and WeekStart; on false the caller must return at once.
bool FirstDayArg(sqlite3_context* ctx, int argc, sqlite3_value** argv, int k, int* first,
                 const char* fn) {
  *first = 1;
  if (argc <= k || IsNullArg(argv[k])) return true;
  double d;
  if (!NumArg(ctx, argv, k, &d, fn)) return false;
  if (d < 0 || d > 7) {
    BadCall(ctx, fn);
    return false;
  }
  *first = static_cast<int>(d);
  // The fraction was cut off, not rounded, so 0.5 also ends up here as 0.
  if (*first == 0) *first = CurrentRegion().first_day;
  return true;
}

// The firstweekofyear argument: 1 the week holding 1 January, 2 the first week with four days
// of the year, 3 the first whole week; 0 the system's, the region's (de-DE: 2).
bool FirstWeekArg(sqlite3_context* ctx, int argc, sqlite3_value** argv, int k, int* week1,
                  const char* fn) {
  *week1 = 1;
  if (argc <= k || IsNullArg(argv[k])) return true;
  double d;
  if (!NumArg(ctx, argv, k, &d, fn)) return false;
  // Tested before the cast, so that just 0 to 3 can select a rule; 0 is then replaced by the
  // region's own.
  if (d < 0 || d > 3) {
    BadCall(ctx, fn);
    return false;
  }
  *week1 = static_cast<int>(d);
  if (*week1 == 0) *week1 = CurrentRegion().first_week;
  return true;
}

// Start (in days) of the week holding day `days`, weeks beginning on `first` (1 = Sunday).
int64_t WeekStart(int64_t days, int first) {
  // The same arithmetic as DayOfWeek, on a day number. For day 0, a Saturday (7), and weeks from
  // Monday (2), the step back is (7 - 2 + 7) % 7 = 5 days, to Monday 25 December 1899.
  int dow = static_cast<int>(((days % 7) + 7 + 6) % 7) + 1;
  return days - (dow - first + 7) % 7;
}

// Week of the year of day `days` of `year`, weeks beginning on `first` (1 = Sunday) and week 1
// chosen by `week1` (see FirstWeekArg). A day before week 1 is in the last week of the year
// before (DatePart("ww", #1/1/2021#, 2, 2) is 53).
int64_t WeekOfYear(int64_t days, int year, int first, int week1) {
  // Finds the first day of week 1 of year y. s starts as the beginning of the week holding 1
  // January, so jan1 - s is how many of its days fall in the old year. With 4 or more of them the
  // new year has at most 3, too few for rule 2; rule 3 accepts the week only if it begins on 1
  // January itself. Otherwise week 1 is the next week.
  auto week1_start = [first, week1](int y) {
    int64_t jan1 = DaysFromCivil(y, 1, 1);
    int64_t s = WeekStart(jan1, first);
    if ((week1 == 2 && jan1 - s >= 4) || (week1 == 3 && s != jan1)) s += 7;
    return s;
  };
  int64_t s = week1_start(year);
  // For 1 January 2021 with Monday weeks and rule 2, the week begins on 28 December, 4 days back,
  // so week 1 starts on 4 January. The day lies before it and is counted from 2020's week 1, which
  // began on 30 December 2019: 364 / 7 + 1 = 53.
  if (days < s) s = week1_start(year - 1);
  return (WeekStart(days, first) - s) / 7 + 1;
}

namespace {

void NowParts(Civil* c) {
  // The clock is read through the sys layer and turned into local time, so the results follow the
  // time zone of the process.
  time_t t = kiv::sys::Api().time(nullptr);
  struct tm tm;
  localtime_r(&t, &tm);
  c->year = tm.tm_year + 1900;
  c->month = tm.tm_mon + 1;
  c->day = tm.tm_mday;
  c->hour = tm.tm_hour;
  c->minute = tm.tm_min;
  c->second = tm.tm_sec;
}

void DateFn(sqlite3_context* ctx, int, sqlite3_value**) {
  Civil c;
  NowParts(&c);
  c.hour = c.minute = c.second = 0;
  ResultDate(ctx, c, "Date");
}
void TimeFn(sqlite3_context* ctx, int, sqlite3_value**) {
  Civil c;
  NowParts(&c);
  // 30 December 1899 is day zero of the date count, so a value on that day stands for a time
  // alone; GeneralDate shows it without its date.
  c.year = 1899;
  c.month = 12;
  c.day = 30;
  ResultDate(ctx, c, "Time");
}
void NowFn(sqlite3_context* ctx, int, sqlite3_value**) {
  Civil c;
  NowParts(&c);
  ResultDate(ctx, c, "Now");
}

// One part of a date argument; null gives null.
template <int Part>
void DatePartOf(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // Part indexes both this list and v below, so the two must keep the same order, as must the
  // numbers used in DateFunctions.
  static const char* const kNames[] = {"Year", "Month", "Day", "Hour", "Minute", "Second"};
  if (IsNullArg(argv[0])) return sqlite3_result_null(ctx);
  Civil c;
  if (!DateArg(ctx, argv, 0, &c, kNames[Part])) return;
  const int v[] = {c.year, c.month, c.day, c.hour, c.minute, c.second};
  sqlite3_result_int(ctx, v[Part]);
}

void Weekday(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (IsNullArg(argv[0])) return sqlite3_result_null(ctx);
  Civil c;
  int first;
  if (!DateArg(ctx, argv, 0, &c, "Weekday")) return;
  if (!FirstDayArg(ctx, argc, argv, 1, &first, "Weekday")) return;
  sqlite3_result_int(ctx, WeekdayFrom(c, first));
}

// Reads an optional abbreviate flag: absent or null is False, and any number other than 0 is True,
// including the dialect's -1.
bool Abbrev(sqlite3_context* ctx, int argc, sqlite3_value** argv, int k, bool* abbrev,
            const char* fn) {
  *abbrev = false;
  if (argc <= k || IsNullArg(argv[k])) return true;
  double d;
  if (!NumArg(ctx, argv, k, &d, fn)) return false;
  *abbrev = d != 0;
  return true;
}

void WeekdayName(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  double d;
  bool ab;
  int first;
  if (!NumArg(ctx, argv, 0, &d, "WeekdayName")) return;
  if (!Abbrev(ctx, argc, argv, 1, &ab, "WeekdayName")) return;
  if (!FirstDayArg(ctx, argc, argv, 2, &first, "WeekdayName")) return;
  int n = static_cast<int>(BankRound(d));
  if (n < 1 || n > 7) return BadCall(ctx, "WeekdayName");
  const Region& r = CurrentRegion();
  // n counts from the chosen first day, while the region's lists begin with Sunday. Day 1 of a
  // week beginning on Monday (first 2) gives (0 + 2 - 1) % 7 = 1, the entry for Monday.
  const int k = (n - 1 + first - 1) % 7;
  ResultText(ctx, ab ? r.days_short[k] : r.days[k]);
}

void MonthName(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  double d;
  bool ab;
  if (!NumArg(ctx, argv, 0, &d, "MonthName")) return;
  if (!Abbrev(ctx, argc, argv, 1, &ab, "MonthName")) return;
  int n = static_cast<int>(BankRound(d));
  if (n < 1 || n > 12) return BadCall(ctx, "MonthName");
  const Region& r = CurrentRegion();
  ResultText(ctx, ab ? r.months_short[n - 1] : r.months[n - 1]);
}

// Interval names are compared in small letters and without blanks around them, so " YYYY" matches
// "yyyy".
std::string IntervalOf(sqlite3_value* v) {
  std::string s = Trimmed(TextOf(v));
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Seconds since 30 December 1899 of a date (negative before it), for the time intervals.
int64_t SecondsOf(const Civil& c) {
  return DaysFromCivil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
}

Civil FromSeconds(int64_t s) {
  Civil c;
  // Rounds the days down, also before day zero, so that rest stays within 0 to 86399. For s = -1,
  // days is -1 and rest 86399: 23:59:59 on 29 December 1899. Plain division would give day 0 and a
  // negative time.
  int64_t days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
  int64_t rest = s - days * 86400;
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(rest / 3600);
  c.minute = static_cast<int>(rest / 60 % 60);
  c.second = static_cast<int>(rest % 60);
  return c;
}

// Division rounded down rather than toward zero: FloorDiv(-1, 12) is -1, where -1 / 12 is 0.
// DateDiff and DateSerial need this for values below zero.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

void DateAdd(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNullArg(argv[0])) return NullUse(ctx, "DateAdd");
  // A null interval is an error, but a null number or date makes the result null.
  if (IsNullArg(argv[1]) || IsNullArg(argv[2])) return sqlite3_result_null(ctx);
  std::string iv = IntervalOf(argv[0]);
  double nd;
  if (!NumOf(argv[1], &nd)) return Mismatch(ctx, "DateAdd");
  Civil c;
  if (!DateArg(ctx, argv, 2, &c, "DateAdd")) return;
  // Bounds the number before it becomes an integer. At this limit the largest product below, n * 7
  // * 86400, is about 5.2e18 and still fits in 64 bits.
  if (std::fabs(nd) > 1e8 * 86400)
    return ErrorIn(ctx, "Date out of range (years 100 to 9999)", "DateAdd");
  int64_t n = static_cast<int64_t>(BankRound(nd));
  // Works on months counted from year 0 and cuts the day to the length of the new month, which
  // needs the new year and month set first. 31 January 2024 plus 1 month: total is 24289, so year
  // 2024, month 2, and the day drops from 31 to 29. The time of day is kept. An out-of-range total
  // leaves c unchanged and returns false.
  auto add_months = [&](int64_t months) {
    int64_t total = static_cast<int64_t>(c.year) * 12 + (c.month - 1) + months;
    if (total < 0 || total > 12 * 10000) return false;
    c.year = static_cast<int>(total / 12);
    c.month = static_cast<int>(total % 12) + 1;
    c.day = std::min(c.day, DaysInMonth(c.year, c.month));
    return true;
  };
  bool ok = true;
  if (iv == "yyyy") {
    ok = add_months(n * 12);
  } else if (iv == "q") {
    ok = add_months(n * 3);
  } else if (iv == "m") {
    ok = add_months(n);
  } else if (iv == "d" || iv == "y" || iv == "w") {
    // "d", "y" and "w" all add plain days; "w" does not skip weekends.
    c = FromSeconds(SecondsOf(c) + n * 86400);
  } else if (iv == "ww") {
    c = FromSeconds(SecondsOf(c) + n * 7 * 86400);
  } else if (iv == "h") {
    c = FromSeconds(SecondsOf(c) + n * 3600);
  } else if (iv == "n") {
    c = FromSeconds(SecondsOf(c) + n * 60);
  } else if (iv == "s") {
    c = FromSeconds(SecondsOf(c) + n);
  } else {
    return BadCall(ctx, "DateAdd");
  }
  if (!ok) return ErrorIn(ctx, "Date out of range (years 100 to 9999)", "DateAdd");
  ResultDate(ctx, c, "DateAdd");
}

void DateDiff(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (IsNullArg(argv[0])) return NullUse(ctx, "DateDiff");
  if (IsNullArg(argv[1]) || IsNullArg(argv[2])) return sqlite3_result_null(ctx);
  std::string iv = IntervalOf(argv[0]);
  Civil a, b;
  int first;
  if (!DateArg(ctx, argv, 1, &a, "DateDiff") || !DateArg(ctx, argv, 2, &b, "DateDiff")) return;
  int week1;  // checked, but a count of week starts does not depend on it
  if (!FirstDayArg(ctx, argc, argv, 3, &first, "DateDiff")) return;
  if (!FirstWeekArg(ctx, argc, argv, 4, &week1, "DateDiff")) return;
  int64_t da = DaysFromCivil(a.year, a.month, a.day), db = DaysFromCivil(b.year, b.month, b.day);
  int64_t r;
  // Most intervals count the boundaries crossed, not the time elapsed: 31 December to 1 January is
  // 1 for "yyyy", "q" and "m" alike. The result is negative when the second date is the earlier
  // one.
  if (iv == "yyyy") {
    r = b.year - a.year;
  } else if (iv == "q") {
    r = (b.year * 4 + (b.month - 1) / 3) - (a.year * 4 + (a.month - 1) / 3);
  } else if (iv == "m") {
    r = (b.year * 12 + b.month) - (a.year * 12 + a.month);
  } else if (iv == "d" || iv == "y") {
    r = db - da;
  } else if (iv == "w") {
    // "w" counts whole spans of seven days: 13 days give 1, and -13 give -1.
    r = (db - da) / 7;
  } else if (iv == "ww") {
    // "ww" counts the week starts passed, so Saturday to the next day is 1 when weeks begin on
    // Sunday. This is the one interval that uses first.
    r = (WeekStart(db, first) - WeekStart(da, first)) / 7;
  } else if (iv == "h") {
    // Each side is rounded down to its hour before subtracting, so 10:59 to 11:01 is 1. Rounding
    // down matters before day zero: 23:30 on 29 December 1899 is hour -1 and 00:30 the next day is
    // hour 0, a difference of 1 that plain division would lose.
    r = FloorDiv(SecondsOf(b), 3600) - FloorDiv(SecondsOf(a), 3600);
  } else if (iv == "n") {
    r = FloorDiv(SecondsOf(b), 60) - FloorDiv(SecondsOf(a), 60);
  } else if (iv == "s") {
    r = SecondsOf(b) - SecondsOf(a);
  } else {
    return BadCall(ctx, "DateDiff");
  }
  sqlite3_result_int64(ctx, r);
}

void DatePart(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (IsNullArg(argv[0])) return NullUse(ctx, "DatePart");
  if (IsNullArg(argv[1])) return sqlite3_result_null(ctx);
  std::string iv = IntervalOf(argv[0]);
  Civil c;
  int first;
  if (!DateArg(ctx, argv, 1, &c, "DatePart")) return;
  int week1;
  // The week arguments are checked for every interval, so a bad one fails even where "w" or "ww"
  // is not asked for.
  if (!FirstDayArg(ctx, argc, argv, 2, &first, "DatePart")) return;
  if (!FirstWeekArg(ctx, argc, argv, 3, &week1, "DatePart")) return;
  int64_t days = DaysFromCivil(c.year, c.month, c.day);
  int64_t jan1 = DaysFromCivil(c.year, 1, 1);
  int64_t r;
  if (iv == "yyyy")
    r = c.year;
  else if (iv == "q")
    r = (c.month - 1) / 3 + 1;
  else if (iv == "m")
    r = c.month;
  else if (iv == "y")
    r = days - jan1 + 1;
  else if (iv == "d")
    r = c.day;
  else if (iv == "w")
    r = WeekdayFrom(c, first);
  else if (iv == "ww")
    r = WeekOfYear(days, c.year, first, week1);
  else if (iv == "h")
    r = c.hour;
  else if (iv == "n")
    r = c.minute;
  else if (iv == "s")
    r = c.second;
  else
    return BadCall(ctx, "DatePart");
  sqlite3_result_int64(ctx, r);
}

void DateSerial(sqlite3_context* ctx, int, sqlite3_value** argv) {
  double y, m, d;
  if (!NumArg(ctx, argv, 0, &y, "DateSerial") || !NumArg(ctx, argv, 1, &m, "DateSerial") ||
      !NumArg(ctx, argv, 2, &d, "DateSerial"))
    return;
  int64_t yy = static_cast<int64_t>(BankRound(y));
  // Years 0 to 29 mean 2000 to 2029, and 30 to 99 mean 1930 to 1999.
  if (yy >= 0 && yy < 30)
    yy += 2000;
  else if (yy >= 30 && yy < 100)
    yy += 1900;
  if (std::fabs(m) > 1e6 || std::fabs(d) > 1e8 || yy < 0 || yy > 20000)
    return ErrorIn(ctx, "Date out of range (years 100 to 9999)", "DateSerial");
  // Months outside 1 to 12 carry into the year. DateSerial(2024, 0, 1) has total 24287, so year
  // 2023 and month 12. FloorDiv keeps the month within 1 to 12 even for a negative total.
  int64_t total = yy * 12 + static_cast<int64_t>(BankRound(m)) - 1;
  int64_t year = FloorDiv(total, 12);
  int month = static_cast<int>(total - year * 12) + 1;
  if (year < kMinYear || year > kMaxYear)
    return ErrorIn(ctx, "Date out of range (years 100 to 9999)", "DateSerial");
  // Days are counted on from the first of the month, so they carry as well: day 0 of March 2024 is
  // 29 February.
  int64_t days =
      DaysFromCivil(static_cast<int>(year), month, 1) + static_cast<int64_t>(BankRound(d)) - 1;
  Civil c;
  CivilFromDays(days, &c.year, &c.month, &c.day);
  ResultDate(ctx, c, "DateSerial");
}

void TimeSerial(sqlite3_context* ctx, int, sqlite3_value** argv) {
  double h, m, s;
  if (!NumArg(ctx, argv, 0, &h, "TimeSerial") || !NumArg(ctx, argv, 1, &m, "TimeSerial") ||
      !NumArg(ctx, argv, 2, &s, "TimeSerial"))
    return;
  // The parts carry into each other: 0 hours and 90 minutes make 5400 seconds, 1:30. A total of a
  // day or more, or below zero, moves the date off 30 December 1899.
  double total = BankRound(h) * 3600 + BankRound(m) * 60 + BankRound(s);
  if (std::fabs(total) > 1e12)
    return ErrorIn(ctx, "Date out of range (years 100 to 9999)", "TimeSerial");
  Civil c = FromSeconds(static_cast<int64_t>(total));
  ResultDate(ctx, c, "TimeSerial");
}

void DateValue(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNullArg(argv[0])) return NullUse(ctx, "DateValue");
  Civil c;
  if (!DateArg(ctx, argv, 0, &c, "DateValue")) return;
  c.hour = c.minute = c.second = 0;
  ResultDate(ctx, c, "DateValue");
}

void TimeValue(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (IsNullArg(argv[0])) return NullUse(ctx, "TimeValue");
  Civil c;
  if (!DateArg(ctx, argv, 0, &c, "TimeValue")) return;
  // Moves the time to day zero, the same form TimeFn gives.
  c.year = 1899;
  c.month = 12;
  c.day = 30;
  ResultDate(ctx, c, "TimeValue");
}

}  // namespace

// jet_date ... jet_timevalue.
std::span<const Scalar> DateFunctions() {
  // Static because the returned span only points at the list. An argument count of -1 lets SQLite
  // pass any number, which the functions with optional arguments check through argc. The three
  // that read the clock are the ones marked false.
  static const Scalar kList[] = {
      {"jet_date", 0, DateFn, false},
      {"jet_time", 0, TimeFn, false},
      {"jet_now", 0, NowFn, false},
      {"jet_year", 1, DatePartOf<0>, true},
      {"jet_month", 1, DatePartOf<1>, true},
      {"jet_day", 1, DatePartOf<2>, true},
      {"jet_hour", 1, DatePartOf<3>, true},
      {"jet_minute", 1, DatePartOf<4>, true},
      {"jet_second", 1, DatePartOf<5>, true},
      {"jet_weekday", -1, Weekday, true},
      {"jet_weekdayname", -1, WeekdayName, true},
      {"jet_monthname", -1, MonthName, true},
      {"jet_dateadd", 3, DateAdd, true},
      {"jet_datediff", -1, DateDiff, true},
      {"jet_datepart", -1, DatePart, true},
      {"jet_dateserial", 3, DateSerial, true},
      {"jet_timeserial", 3, TimeSerial, true},
      {"jet_datevalue", 1, DateValue, true},
      {"jet_timevalue", 1, TimeValue, true},
  };
  return kList;
}

}  // namespace jet::fn
