/*
 * Parses with strtod_l against one "C" locale object, created on the first call and never freed.
 */
#include "base/c_locale.h"

#include <clocale>
#include <cmath>
#include <cstdlib>

namespace ardvale::clocale {

double strtod(const char* text) {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
  if (cLocale == locale_t{}) return NAN;
  return strtod_l(text, nullptr, cLocale);
}

}  // namespace ardvale::clocale
