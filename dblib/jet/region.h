// region: the regional forms in which the dialect reads and writes numbers and dates held in
// texts, as an Access client with those regional settings writes and reads them. The engine
// chooses one per connection (kivdao.ini [Engine] Regional) and RegisterFunctions binds it to
// that connection's functions. The regions are constants that live as long as the program; any
// thread may read them.
#ifndef KIV_DBLIB_JET_REGION_H_
#define KIV_DBLIB_JET_REGION_H_

#include <span>
#include <string_view>

namespace jet {

struct Region {
  const char* name;      // as the setting names it: "en-US"
  char decimal;          // the decimal separator of number texts
  char thousands;        // the separator of thousands between digits
  const char* currency;  // the currency sign (UTF-8)
  bool currency_after;   // the sign follows the digits ("1.234,50 €")
  bool day_first;        // a date text of numbers reads day, month, year
  // Format patterns: the short date and long time (the general date text of a day and of a
  // time), both together (the general date text of a day with its time), and the named format
  // Currency.
  const char* short_date;
  const char* long_time;
  const char* date_time_pattern;
  const char* currency_pattern;
  // The named format Long Date and the "dddddd" pattern.
  const char* long_date;
  // Names of the months (January first) and of the days (Sunday first), full and short, as
  // Format's mmmm, mmm, dddd, ddd and MonthName and WeekdayName give them (UTF-8).
  const char* const* months;
  const char* const* months_short;
  const char* const* days;
  const char* const* days_short;
  // The system's first day of the week (1 Sunday, 2 Monday) and first week of the year (1 the
  // week holding 1 January, 2 the first week with four days), which the argument 0
  // (vbUseSystem) of the date functions stands for.
  int first_day;
  int first_week;
};

// US English, the default: "$1,234.50", "1/15/2024 2:30:00 PM".
const Region& UsEnglish();

// Every region offered, the default first.
std::span<const Region> Regions();

// The region of `name`, without regard to case ("de-de"); null when none is so named.
const Region* FindRegion(std::string_view name);

}  // namespace jet

#endif  // KIV_DBLIB_JET_REGION_H_
