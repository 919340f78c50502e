// Date values of the dialect. A date is held as an OLE date value (days since 30 December 1899,
// the fraction being the time of day) and stored in the database as text "YYYY-MM-DD HH:MM:SS".
// Only the years 100 to 9999 are dates, as in Access. Pure functions; any thread.
#ifndef KIV_DBLIB_JET_DATES_H_
#define KIV_DBLIB_JET_DATES_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace jet {

struct Region;

// A broken-down date and time.
struct Civil {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0;
};

constexpr int kMinYear = 100;
constexpr int kMaxYear = 9999;

// Days from 30 December 1899 to the given day of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int year, int month, int day);
void CivilFromDays(int64_t days, int* year, int* month, int* day);
int DaysInMonth(int year, int month);

// OLE date value <-> broken-down form, rounded to whole seconds. FromOle returns false for a
// value outside the years 100 to 9999 (or not finite).
bool FromOle(double ole, Civil* c);
double ToOle(const Civil& c);
// True when the fields form a valid date of the years 100 to 9999.
bool ValidCivil(const Civil& c);

// Parses a date text: ISO "YYYY-MM-DD[ HH:MM[:SS]]" (also with "T"), US "M/D/Y[ H:MM[:SS]
// [AM|PM]]" (two-digit years 00-29 are 2000-2029, 30-99 are 1930-1999), or a time alone
// "H:MM[:SS] [AM|PM]", which lies on 30 December 1899. Returns false when it is not a date.
bool ParseDate(std::string_view text, Civil* out);
// As above, with a date of numbers in the order of `region`: for a region that writes the day
// first, "15.01.2024", "15/1/24" and "15-01-2024" are 15 January 2024 (ISO stays year first);
// a month's name may also be the region's ("15. März 2024"). With UsEnglish() it is ParseDate
// above.
bool ParseDate(std::string_view text, Civil* out, const Region& region);

// "YYYY-MM-DD HH:MM:SS".
std::string FormatIso(const Civil& c);

// True when `text` has exactly the stored form "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DD".
bool LooksLikeStoredDate(std::string_view text);

}  // namespace jet

#endif  // KIV_DBLIB_JET_DATES_H_
