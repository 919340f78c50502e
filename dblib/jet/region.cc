/*
 * Keeps the regional settings in one constant table, whose entries point to the name arrays above
 * it. The default lookup takes the first entry by position, the listing exposes the whole table as
 * a view, and the search by name returns a pointer into it, so nothing is copied or freed.
 */
#include "dblib/jet/region.h"

#include <cctype>

namespace jet {

namespace {

const char* const kUsMonths[] = {"January",   "February", "March",    "April",
                                 "May",       "June",     "July",     "August",
                                 "September", "October",  "November", "December"};
const char* const kUsMonthsShort[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kUsDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                               "Thursday", "Friday", "Saturday"};
const char* const kUsDaysShort[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Names are UTF-8 bytes written as hex escapes. An escape takes in every hex digit after it, so a
// letter from a to f directly behind one needs a split literal.
const char* const kDeMonths[] = {"Januar",    "Februar", "M\xC3\xA4rz", "April",
                                 "Mai",       "Juni",    "Juli",        "August",
                                 "September", "Oktober", "November",    "Dezember"};
const char* const kDeMonthsShort[] = {"Jan", "Feb", "M\xC3\xA4r", "Apr", "Mai", "Jun",
                                      "Jul", "Aug", "Sep",        "Okt", "Nov", "Dez"};
const char* const kDeDays[] = {"Sonntag",    "Montag",  "Dienstag", "Mittwoch",
                               "Donnerstag", "Freitag", "Samstag"};
const char* const kDeDaysShort[] = {"So", "Mo", "Di", "Mi", "Do", "Fr", "Sa"};

// Values are matched to Region's fields by position, so a reordered field must be moved here too.
// US English must stay first because UsEnglish returns entry 0.
const Region kRegions[] = {
    // US English: 1,234.50; $ before the digits; month/day/year; 12-hour times.
    {"en-US", '.', ',', "$", false, false, "m/d/yyyy", "h:nn:ss AM/PM", "m/d/yyyy h:nn:ss AM/PM",
     "$#,##0.00;($#,##0.00)", "dddd, mmmm d, yyyy", kUsMonths, kUsMonthsShort, kUsDays,
     kUsDaysShort, 1, 1},
    // German (Germany): 1.234,50; € after the digits; day.month.year with two-digit days and
    // months; 24-hour times.
    {"de-DE", ',', '.', "\xE2\x82\xAC", true, true, "dd.mm.yyyy", "hh:nn:ss", "dd.mm.yyyy hh:nn:ss",
     "#,##0.00 \"\xE2\x82\xAC\";-#,##0.00 \"\xE2\x82\xAC\"", "dddd, d. mmmm yyyy", kDeMonths,
     kDeMonthsShort, kDeDays, kDeDaysShort, 2, 2},
};

}  // namespace

const Region& UsEnglish() { return kRegions[0]; }

std::span<const Region> Regions() { return kRegions; }

const Region* FindRegion(std::string_view name) {
  for (const Region& r : kRegions) {
    std::string_view n = r.name;
    // Equal lengths keep name[k] in range below: "de" is passed over, while "DE-de" fails on en-US
    // at its first letter and then matches de-DE.
    if (n.size() != name.size()) continue;
    bool same = true;
    for (size_t k = 0; k < n.size() && same; ++k)
      same = std::tolower(static_cast<unsigned char>(n[k])) ==
             std::tolower(static_cast<unsigned char>(name[k]));
    if (same) return &r;
  }
  return nullptr;
}

}  // namespace jet
