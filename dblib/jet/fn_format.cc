// The dialect's Format: named formats, date patterns and number patterns. The general date,
// Short Date, Long Time, Currency and the separators a number pattern shows are the current
// region's; the other named formats and the names of months and days are US English.
#include "dblib/jet/fn_common.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "dblib/jet/dates.h"
#include "dblib/jet/internal.h"

namespace jet::fn {

namespace {

std::string Pad2(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

// Expands a date pattern; `pattern` has been split from its quoted literals already by the
// caller (literal runs come as is through `lit`).
// `first` and `week1` are Format's firstdayofweek and firstweekofyear (for "w" and "ww").
std::string FormatDatePattern(const Civil& c, std::string_view f, int first = 1, int week1 = 1);

bool StartsNoCase(std::string_view s, size_t i, std::string_view w) {
  if (i + w.size() > s.size()) return false;
  for (size_t k = 0; k < w.size(); ++k) {
    if (std::tolower(static_cast<unsigned char>(s[i + k])) !=
        std::tolower(static_cast<unsigned char>(w[k])))
      return false;
  }
  return true;
}

std::string FormatDatePattern(const Civil& c, std::string_view f, int first, int week1) {
  std::string out;
  bool ampm = false;
  for (size_t i = 0; i < f.size(); ++i) {
    if (StartsNoCase(f, i, "am/pm") || StartsNoCase(f, i, "a/p") || StartsNoCase(f, i, "ampm"))
      ampm = true;
  }
  bool after_hour = false;
  for (size_t i = 0; i < f.size();) {
    char ch = f[i];
    char lc = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The run of the same letter, counted up to 8 (no pattern is longer; a longer run is read
    // in parts, so that a long pattern is read once, not once for each of its letters).
    size_t run = 1;
    while (run < 8 && i + run < f.size() &&
           std::tolower(static_cast<unsigned char>(f[i + run])) == lc)
      ++run;
    if (ch == '\\' && i + 1 < f.size()) {
      out += f[i + 1];
      i += 2;
      continue;
    }
    if (ch == '"') {
      size_t end = f.find('"', i + 1);
      if (end == std::string_view::npos) end = f.size();
      out += std::string(f.substr(i + 1, end - i - 1));
      i = end + 1;
      continue;
    }
    if (StartsNoCase(f, i, "am/pm")) {
      bool upper = f[i] == 'A';
      out += c.hour < 12 ? (upper ? "AM" : "am") : (upper ? "PM" : "pm");
      i += 5;
      continue;
    }
    if (StartsNoCase(f, i, "a/p")) {
      bool upper = f[i] == 'A';
      out += c.hour < 12 ? (upper ? "A" : "a") : (upper ? "P" : "p");
      i += 3;
      continue;
    }
    if (StartsNoCase(f, i, "ampm")) {
      out += c.hour < 12 ? "AM" : "PM";
      i += 4;
      continue;
    }
    int h12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
    int hour = ampm ? h12 : c.hour;
    switch (lc) {
      case 'y':
        if (run >= 4)
          out += std::to_string(c.year), run = 4;
        else if (run >= 2)
          out += Pad2(c.year % 100), run = 2;
        else
          out += std::to_string(DaysFromCivil(c.year, c.month, c.day) -
                                DaysFromCivil(c.year, 1, 1) + 1);
        break;
      case 'q':
        out += std::to_string((c.month - 1) / 3 + 1);
        run = 1;
        break;
      case 'm': {
        // m or mm right after an hour (h:mm) is minutes; anywhere else the month.
        bool minutes = run <= 2 && after_hour;
        if (minutes)
          out += run == 2 ? Pad2(c.minute) : std::to_string(c.minute);
        else if (run >= 4)
          out += CurrentRegion().months[c.month - 1], run = 4;
        else if (run == 3)
          out += CurrentRegion().months_short[c.month - 1];
        else if (run == 2)
          out += Pad2(c.month);
        else
          out += std::to_string(c.month);
        after_hour = false;
        break;
      }
      case 'd':
        if (run >= 6)
          out += FormatDatePattern(c, CurrentRegion().long_date), run = 6;
        else if (run == 5)
          out += FormatDatePattern(c, CurrentRegion().short_date);
        else if (run == 4)
          out += CurrentRegion().days[DayOfWeek(c) - 1];
        else if (run == 3)
          out += CurrentRegion().days_short[DayOfWeek(c) - 1];
        else if (run == 2)
          out += Pad2(c.day);
        else
          out += std::to_string(c.day);
        break;
      case 'w':
        if (run >= 2) {
          int64_t days = DaysFromCivil(c.year, c.month, c.day);
          out += std::to_string(WeekOfYear(days, c.year, first, week1));
          run = 2;
        } else {
          out += std::to_string(WeekdayFrom(c, first));
        }
        break;
      case 'h':
        out += run >= 2 ? Pad2(hour) : std::to_string(hour);
        run = std::min<size_t>(run, 2);
        after_hour = true;
        i += run;
        continue;
      case 'n':
        out += run >= 2 ? Pad2(c.minute) : std::to_string(c.minute);
        run = std::min<size_t>(run, 2);
        break;
      case 's':
        out += run >= 2 ? Pad2(c.second) : std::to_string(c.second);
        run = std::min<size_t>(run, 2);
        break;
      case 't':
        if (run >= 5) {
          out += FormatDatePattern(c, CurrentRegion().long_time);
          run = 5;
        } else {
          out += std::string(run, ch);
        }
        break;
      case 'c':
        out += GeneralDate(c);
        run = 1;
        break;
      default:
        out += std::string(run, ch);
    }
    if (lc != ':' && lc != ' ' && lc != 'm') after_hour = after_hour && (lc == 'h');
    i += run;
  }
  return out;
}

std::string Group3(const std::string& digits) {
  std::string out;
  int n = static_cast<int>(digits.size());
  for (int k = 0; k < n; ++k) {
    out += digits[static_cast<size_t>(k)];
    int left = n - k - 1;
    if (left > 0 && left % 3 == 0) out += ',';
  }
  return out;
}

bool FillPlaces(double v, std::string_view f, std::string* out);

// Formats |v| by one section of a number pattern: 0 and # digit places, '.', ',' thousands,
// '%', E+/E- exponents, quoted and escaped literals.
std::string FormatNumberSection(double v, std::string_view f) {
  std::string filled;
  if (FillPlaces(v, f, &filled)) return filled;
  std::string prefix, suffix;
  int int_zeros = 0, dec_zeros = 0, dec_places = 0;
  bool seen_digit = false, after_dot = false, thousands = false, percent = false, sci = false;
  int exp_digits = 0, scaling = 0;
  bool exp_plus = false;
  size_t i = 0;
  bool in_number = false, number_done = false;
  for (; i < f.size(); ++i) {
    char ch = f[i];
    if (ch == '"') {
      size_t end = f.find('"', i + 1);
      if (end == std::string_view::npos) end = f.size();
      (number_done || seen_digit ? suffix : prefix) += std::string(f.substr(i + 1, end - i - 1));
      i = end;
      continue;
    }
    if (ch == '\\' && i + 1 < f.size()) {
      (number_done || seen_digit ? suffix : prefix) += f[++i];
      continue;
    }
    if (!number_done && (ch == '0' || ch == '#')) {
      seen_digit = in_number = true;
      if (after_dot) {
        ++dec_places;
        if (ch == '0') dec_zeros = dec_places;
      } else if (ch == '0') {
        ++int_zeros;
      }
      continue;
    }
    if (!number_done && ch == '.') {
      after_dot = true;
      in_number = true;
      seen_digit = true;
      continue;
    }
    if (!number_done && ch == ',' && in_number) {
      // A comma followed by more digit places of the whole part groups thousands; commas
      // after the last of them (before the point or the end) divide by 1000 each.
      size_t j = i + 1;
      while (j < f.size() && f[j] == ',') ++j;
      if (!after_dot && j < f.size() && (f[j] == '0' || f[j] == '#'))
        thousands = true;
      else if (!after_dot)
        ++scaling;
      continue;
    }
    if (in_number && (ch == 'E' || ch == 'e') && i + 1 < f.size() &&
        (f[i + 1] == '+' || f[i + 1] == '-')) {
      sci = true;
      exp_plus = f[i + 1] == '+';
      i += 2;
      while (i < f.size() && (f[i] == '0' || f[i] == '#')) {
        ++exp_digits;
        ++i;
      }
      --i;
      number_done = true;
      continue;
    }
    if (ch == '%') percent = true;
    if (in_number) number_done = true;
    (number_done || seen_digit ? suffix : prefix) += ch;
  }
  if (percent) v *= 100;
  for (int k = 0; k < scaling && k < 8; ++k) v /= 1000;
  dec_places = std::min(dec_places, 30);
  dec_zeros = std::min(dec_zeros, 30);
  int_zeros = std::min(int_zeros, 300);
  exp_digits = std::min(exp_digits, 10);
  std::string body;
  if (sci) {
    int e = v == 0 ? 0 : static_cast<int>(std::floor(std::log10(v)));
    double m = v / std::pow(10.0, e);
    double scale = std::pow(10.0, dec_places);
    m = std::round(m * scale) / scale;
    if (m >= 10) {
      m /= 10;
      ++e;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", dec_places, m);
    body = buf;
    std::string es = std::to_string(std::abs(e));
    while (static_cast<int>(es.size()) < exp_digits) es = "0" + es;
    body += std::string("E") + (e < 0 ? "-" : (exp_plus ? "+" : "")) + es;
  } else {
    // A double holds about 15 digits: places beyond them are zeros.
    const int eff = std::min(dec_places, 15);
    // Halves away from zero, by the value's decimal digits (1.005 to two places is 1.01).
    std::string s = FixedDecimal(v, eff);
    if (dec_places > eff) s += std::string(static_cast<size_t>(dec_places - eff), '0');
    std::string ip = s.substr(0, s.find('.'));
    std::string dp = s.find('.') == std::string::npos ? "" : s.substr(s.find('.') + 1);
    while (static_cast<int>(dp.size()) > dec_zeros && !dp.empty() && dp.back() == '0')
      dp.pop_back();
    if (ip == "0" && int_zeros == 0) ip.clear();
    while (static_cast<int>(ip.size()) < int_zeros) ip = "0" + ip;
    if (thousands) ip = Group3(ip);
    body =
        ip + (after_dot && (!dp.empty() || dec_zeros > 0) ? "." + dp
                                                          : (after_dot && dp.empty() ? "." : ""));
    if (after_dot && dp.empty() && dec_zeros == 0) {
      // "#.##" of a whole number keeps its point, as Access shows "5."
    }
  }
  // The pattern's point and comma stand for the region's decimal and thousands separators.
  const Region& r = CurrentRegion();
  if (r.decimal != '.')
    for (char& ch : body) ch = ch == '.' ? r.decimal : ch == ',' ? r.thousands : ch;
  return prefix + body + suffix;
}

// A section whose digit places have literal characters between them ("000-00-0000",
// "(000) 000-0000"): the digits of |v| fill the places, the whole part from the right (digits
// beyond the places go to the first one; a "#" without a digit shows nothing), the decimals
// from the left after a ".", the literals keep their places. True when the section is of that
// kind and *out holds the text.
bool FillPlaces(double v, std::string_view f, std::string* out) {
  // The places and where literals lie among them; no exponent, grouping or scaling here.
  size_t first = std::string_view::npos, last = 0, dot = std::string_view::npos;
  bool inner_literal = false, pending_literal = false;
  std::vector<bool> place(f.size(), false);  // a digit place (not inside quotes)
  int whole_places = 0, dec_places = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    char ch = f[i];
    if (ch == '"') {
      size_t end = f.find('"', i + 1);
      i = end == std::string_view::npos ? f.size() : end;
      if (first != std::string_view::npos) pending_literal = true;
      continue;
    }
    if (ch == '\\') {
      ++i;
      if (first != std::string_view::npos) pending_literal = true;
      continue;
    }
    if (ch == '0' || ch == '#') {
      if (first == std::string_view::npos) first = i;
      last = i;
      place[i] = true;
      if (pending_literal) inner_literal = true;
      pending_literal = false;
      (dot == std::string_view::npos ? whole_places : dec_places)++;
      continue;
    }
    if (ch == '.' && dot == std::string_view::npos && first != std::string_view::npos) {
      dot = i;
      continue;
    }
    if (ch == 'E' || ch == 'e' || ch == ',' || ch == '%') {
      if (first != std::string_view::npos) return false;
      continue;
    }
    if (first != std::string_view::npos) pending_literal = true;
  }
  if (!inner_literal) return false;
  std::string fixed = FixedDecimal(v, std::min(dec_places, 15));
  std::string whole = fixed.substr(0, fixed.find('.'));
  std::string decs = fixed.find('.') == std::string::npos ? "" : fixed.substr(fixed.find('.') + 1);
  if (whole == "0") whole.clear();
  // Whole places from the right.
  std::vector<std::string> at(f.size());
  long next = static_cast<long>(whole.size()) - 1;
  for (size_t i = (dot == std::string_view::npos ? last + 1 : dot); i-- > first;) {
    if (!place[i]) continue;
    const char ch = f[i];
    if (next >= 0) {
      at[i] = std::string(1, whole[static_cast<size_t>(next--)]);
    } else if (ch == '0') {
      at[i] = "0";
    }
    if (i == first && next >= 0) at[i] = whole.substr(0, static_cast<size_t>(next) + 1) + at[i];
  }
  size_t d = 0;
  if (dot != std::string_view::npos)
    for (size_t i = dot + 1; i <= last; ++i)
      if (place[i]) at[i] = d < decs.size() ? std::string(1, decs[d++]) : (f[i] == '0' ? "0" : "");
  std::string s;
  for (size_t i = 0; i < f.size(); ++i) {
    char ch = f[i];
    if (ch == '"') {
      size_t end = f.find('"', i + 1);
      if (end == std::string_view::npos) end = f.size();
      s += std::string(f.substr(i + 1, end - i - 1));
      i = end;
    } else if (ch == '\\' && i + 1 < f.size()) {
      s += f[++i];
    } else if (place[i]) {
      s += at[i];
    } else if (i == dot) {
      s += CurrentRegion().decimal;
    } else {
      s += ch;
    }
  }
  *out = s;
  return true;
}

std::vector<std::string> SplitSections(std::string_view f) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '"') {
      size_t end = f.find('"', i + 1);
      if (end == std::string_view::npos) end = f.size() - 1;
      out.back() += std::string(f.substr(i, end - i + 1));
      i = end;
    } else if (f[i] == '\\' && i + 1 < f.size()) {
      out.back() += f[i];
      out.back() += f[++i];
    } else if (f[i] == ';') {
      out.emplace_back();
    } else {
      out.back() += f[i];
    }
  }
  return out;
}

std::string FormatNumber(double v, std::string_view f) {
  auto sec = SplitSections(f);
  if (v < 0 && sec.size() >= 2 && !sec[1].empty()) return FormatNumberSection(-v, sec[1]);
  if (v == 0 && sec.size() >= 3 && !sec[2].empty()) return FormatNumberSection(0, sec[2]);
  std::string s = FormatNumberSection(std::fabs(v), sec[0]);
  if (v < 0) {
    // "-0" is not shown when the rounded value is zero
    bool nonzero = s.find_first_of("123456789") != std::string::npos;
    if (nonzero) s = "-" + s;
  }
  return s;
}

// True when a pattern has a text place (@ or &) outside quotes.
bool HasTextPlaces(std::string_view f) {
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '"') {
      size_t end = f.find('"', i + 1);
      if (end == std::string_view::npos) return false;
      i = end;
    } else if (f[i] == '\\') {
      ++i;
    } else if (f[i] == '@' || f[i] == '&') {
      return true;
    }
  }
  return false;
}

// A text by a text pattern: each @ shows a character or a blank, each & a character or nothing;
// the characters fill the places from the right (from the left after a !), those beyond the
// places going before the first place (after the last one from the left); < shows the text in
// small letters, > in capitals; other characters, quoted texts and \x are shown as they are.
std::string FormatText(const std::string& text, std::string_view f) {
  bool from_left = false, lower = false, upper = false;
  size_t places = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '"') {
      size_t end = f.find('"', i + 1);
      i = end == std::string_view::npos ? f.size() : end;
    } else if (f[i] == '\\') {
      ++i;
    } else if (f[i] == '!') {
      from_left = true;
    } else if (f[i] == '<') {
      lower = true;
    } else if (f[i] == '>') {
      upper = true;
    } else if (f[i] == '@' || f[i] == '&') {
      ++places;
    }
  }
  auto cps = Decode(text);
  if (lower || upper)
    for (auto& ch : cps) ch = upper ? Upper(ch) : Lower(ch);
  // The character each place shows (from_left: the first ones; else the last ones).
  const size_t n = cps.size();
  const size_t shown = std::min(n, places);
  const size_t extra = n - shown;  // beyond the places
  size_t next_char = from_left ? 0 : extra;
  size_t place_no = 0;
  std::string out;
  if (places == 0) return Encode(cps);
  for (size_t i = 0; i < f.size(); ++i) {
    char ch = f[i];
    if (ch == '"') {
      size_t end = f.find('"', i + 1);
      if (end == std::string_view::npos) end = f.size();
      out += std::string(f.substr(i + 1, end - i - 1));
      i = end;
    } else if (ch == '\\' && i + 1 < f.size()) {
      out += f[++i];
    } else if (ch == '!' || ch == '<' || ch == '>') {
    } else if (ch == '@' || ch == '&') {
      // Right to left: the first (places - shown) places have no character.
      bool has = from_left ? place_no < shown : place_no >= places - shown;
      if (!from_left && place_no == 0 && extra > 0) out += Encode(cps, 0, extra);
      if (has) {
        out += Encode(cps, next_char, next_char + 1);
        ++next_char;
      } else if (ch == '@') {
        out += ' ';
      }
      ++place_no;
      if (from_left && place_no == places && extra > 0) out += Encode(cps, shown, n);
    } else {
      out += ch;
    }
  }
  return out;
}

bool IsDatePattern(std::string_view f) {
  bool in_quote = false;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(f[i])));
    if (f[i] == '"') in_quote = !in_quote;
    if (in_quote) continue;
    if (f[i] == '\\') {
      ++i;
      continue;
    }
    if (c == '0' || c == '#') return false;
    if (c == 'y' || c == 'm' || c == 'd' || c == 'h' || c == 'n' || c == 's' || c == 'q' ||
        c == 'w' || c == 'c' || c == 't')
      return true;
  }
  return false;
}

void Format(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (IsNullArg(argv[0])) return sqlite3_result_null(ctx);
  std::string f = argc > 1 && !IsNullArg(argv[1]) ? TextOf(argv[1]) : "";
  std::string lf = f;
  for (char& c : lf) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const int type = sqlite3_value_type(argv[0]);
  Civil c;
  const bool is_date_text = type == SQLITE_TEXT && ReadDate(TextOf(argv[0]), &c);
  double num = 0;
  const bool is_num = (type == SQLITE_INTEGER || type == SQLITE_FLOAT) ||
                      (type == SQLITE_TEXT && !is_date_text && ParseNumber(TextOf(argv[0]), &num));
  if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) num = sqlite3_value_double(argv[0]);
  if (f.empty()) return ResultText(ctx, is_date_text ? GeneralDate(c) : TextOrDate(argv[0]));
  // Named date formats: Short Date and Long Time in the region's forms, the others in the US
  // English forms.
  struct Named {
    const char* name;
    const char* pattern;
  };
  static const Named kDateNamed[] = {
      {"general date", "c"},          {"long date", "dddd, mmmm d, yyyy"},
      {"medium date", "dd-mmm-yy"},   {"short date", "m/d/yyyy"},
      {"long time", "h:nn:ss AM/PM"}, {"medium time", "hh:nn AM/PM"},
      {"short time", "hh:nn"}};
  for (const Named& n : kDateNamed) {
    if (lf == n.name) {
      if (!is_date_text) {
        if (!is_num || !FromOle(num, &c)) return ResultText(ctx, TextOf(argv[0]));
      }
      const Region& r = CurrentRegion();
      const std::string_view name = n.name;
      return ResultText(ctx, FormatDatePattern(c, name == "short date"  ? r.short_date
                                                  : name == "long time" ? r.long_time
                                                  : name == "long date" ? r.long_date
                                                                        : n.pattern));
    }
  }
  int first, week1;
  if (!FirstDayArg(ctx, argc, argv, 2, &first, "Format")) return;
  if (!FirstWeekArg(ctx, argc, argv, 3, &week1, "Format")) return;
  if (is_date_text && IsDatePattern(f))
    return ResultText(ctx, FormatDatePattern(c, f, first, week1));
  if (!is_num || HasTextPlaces(f)) {
    // Text patterns: @ and & places, ! to fill from the left, < and > for the case.
    if (HasTextPlaces(f) || f.find_first_of("<>!") != std::string::npos)
      return ResultText(ctx, FormatText(TextOf(argv[0]), f));
    return ResultText(ctx, TextOf(argv[0]));
  }
  static const Named kNumNamed[] = {{"general number", ""}, {"currency", "$#,##0.00;($#,##0.00)"},
                                    {"fixed", "0.00"},      {"standard", "#,##0.00"},
                                    {"percent", "0.00%"},   {"scientific", "0.00E+00"}};
  for (const Named& n : kNumNamed) {
    if (lf == n.name) {
      if (n.pattern[0] == 0) {
        std::string t = NumberText(num);
        for (char& ch : t)
          if (ch == '.') ch = CurrentRegion().decimal;
        return ResultText(ctx, t);
      }
      const std::string_view name = n.name;
      return ResultText(ctx, FormatNumber(num, name == "currency" ? CurrentRegion().currency_pattern
                                                                  : n.pattern));
    }
  }
  if (lf == "yes/no") return ResultText(ctx, num != 0 ? "Yes" : "No");
  if (lf == "true/false") return ResultText(ctx, num != 0 ? "True" : "False");
  if (lf == "on/off") return ResultText(ctx, num != 0 ? "On" : "Off");
  if (IsDatePattern(f) && (is_date_text || is_num)) {
    if (!is_date_text && !FromOle(num, &c))
      return ErrorIn(ctx, "Date out of range (years 100 to 9999)", "Format");
    return ResultText(ctx, FormatDatePattern(c, f, first, week1));
  }
  ResultText(ctx, FormatNumber(num, f));
}

}  // namespace

std::string GeneralDate(const Civil& c) {
  const bool has_time = c.hour != 0 || c.minute != 0 || c.second != 0;
  const bool base_day = c.year == 1899 && c.month == 12 && c.day == 30;
  const Region& r = CurrentRegion();
  if (base_day && has_time) return FormatDatePattern(c, r.long_time);
  if (!has_time) return FormatDatePattern(c, r.short_date);
  return FormatDatePattern(c, r.date_time_pattern);
}

namespace {

// jet_gendate(d): a stored date as its general date text; any other value as it is.
void GenDate(sqlite3_context* ctx, int, sqlite3_value** argv) {
  Civil c;
  if (sqlite3_value_type(argv[0]) == SQLITE_TEXT && ReadDate(TextOf(argv[0]), &c))
    return ResultText(ctx, GeneralDate(c));
  sqlite3_result_value(ctx, argv[0]);
}

}  // namespace

// jet_format, jet_gendate.
std::span<const Scalar> FormatFunctions() {
  static const Scalar kList[] = {
      {"jet_format", -1, Format, true},
      {"jet_gendate", 1, GenDate, true},
  };
  return kList;
}

}  // namespace jet::fn
