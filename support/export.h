/* The module is built with hidden visibility: only what other native code in
 * the process may call carries QUARNEL_EXPORT (the entry point, the hash
 * table, the file operations and pathname table functions, the exception-mode
 * constants and the debug output). Everything else stays inside the module,
 * so that another extension's symbols of the same names never bind to ours. */
#ifndef QUARNEL_EXPORT_H
#define QUARNEL_EXPORT_H

#if defined(__GNUC__)
#define QUARNEL_EXPORT __attribute__((visibility("default")))
#else
#define QUARNEL_EXPORT
#endif

#endif /* QUARNEL_EXPORT_H */
