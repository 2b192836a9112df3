// Number text read in the "C" locale whatever the desktop's locale says (a
// decimal comma never misreads "1.5"), with each system's C library
// (c_locale_linux.cpp, c_locale_win.cpp).
#pragma once

namespace ardvale::clocale {

// strtod in the "C" locale over the whole NUL-terminated `text`; NaN when
// that locale cannot be had.
double strtod(const char* text);

}  // namespace ardvale::clocale
