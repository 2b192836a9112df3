/*
 * Parses with _strtod_l against one "C" locale, created on the first call and kept afterwards.
 */
#include "base/c_locale.h"

#include <clocale>
#include <cmath>
#include <cstdlib>

namespace ardvale::clocale {

double strtod(const char* text) {
  static const _locale_t cLocale = _create_locale(LC_ALL, "C");
  if (!cLocale) return NAN;
  return _strtod_l(text, nullptr, cLocale);
}

}  // namespace ardvale::clocale
