/* Preloaded into xdg-desktop-portal-wlr 0.7 in the headless test session, when a test
 * asks for a portal that grants without a restore token (as a desktop does when it offers
 * no persistence, or when the user declines "remember this choice").
 *
 * The portal answers Start with "persist_mode" and, when that is not 0, "restore_data",
 * from which the frontend makes the restore token. This rewrites the one to 0 and drops the
 * other as they are appended to the D-Bus reply; everything else passes unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdarg.h>
#include <stdint.h>
#include <string.h>

typedef struct sd_bus_message sd_bus_message;
typedef int (*appendv_fn)(sd_bus_message *m, const char *types, va_list ap);

static appendv_fn real_appendv(void) {
  static appendv_fn fn;
  if (fn == NULL) fn = (appendv_fn)dlsym(RTLD_NEXT, "sd_bus_message_appendv");
  return fn;
}

static int append(sd_bus_message *m, const char *types, ...) {
  va_list ap;
  va_start(ap, types);
  int r = real_appendv()(m, types, ap);
  va_end(ap);
  return r;
}

int sd_bus_message_append(sd_bus_message *m, const char *types, ...) {
  va_list ap;
  va_start(ap, types);
  if (types != NULL && strcmp(types, "{sv}") == 0) {
    va_list peek;
    va_copy(peek, ap);
    const char *key = va_arg(peek, const char *);
    va_end(peek);
    if (key != NULL && strcmp(key, "restore_data") == 0) {
      va_end(ap);
      return 0;
    }
    if (key != NULL && strcmp(key, "persist_mode") == 0) {
      va_end(ap);
      return append(m, "{sv}", "persist_mode", "u", (uint32_t)0);
    }
  }
  int r = real_appendv()(m, types, ap);
  va_end(ap);
  return r;
}
