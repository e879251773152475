/* Diagnostic output to the interpreter's sys.stderr, leaving any pending
 * Python exception exactly as it was. */
#ifndef QUARNEL_DPRINTF_H
#define QUARNEL_DPRINTF_H

#include <stdarg.h>
#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Off (0) unless native code sets it; callers test it before printing. */
QUARNEL_EXPORT extern int gUseDPrintf;

QUARNEL_EXPORT void do_dprintfv(const char *format, va_list args);
QUARNEL_EXPORT void do_dprintf(const char *format, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 1, 2)))
#endif
    ;

#define dprintf_if(...)                                                                            \
    do {                                                                                           \
        if (gUseDPrintf)                                                                           \
            do_dprintf(__VA_ARGS__);                                                               \
    } while (0)

#ifdef __cplusplus
}
#endif

#endif /* QUARNEL_DPRINTF_H */
