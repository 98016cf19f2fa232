// libcurl, loaded at its first use. Linked as usual, libcurl and the thirty
// libraries it needs would be mapped and set up before main, several times
// what the whole start to the first reply costs; a session that never calls
// a tool would pay for them all the same. So the program is not linked with
// libcurl: these are the libcurl functions it calls, each loading the
// library on first call and passing through to it. Without the library, the
// set-up calls fail (curl_easy_init gives no handle) and nothing else runs.

#include <cstdarg>
#include <mutex>

#include <curl/curl.h>
#include <dlfcn.h>

#ifndef ROUTELARK_LIBCURL_SONAME
#define ROUTELARK_LIBCURL_SONAME "libcurl.so.4"
#endif

namespace {

struct Curl {
  decltype(&curl_global_init) globalInit = nullptr;
  decltype(&curl_easy_init) easyInit = nullptr;
  decltype(&curl_easy_cleanup) easyCleanup = nullptr;
  decltype(&curl_easy_reset) easyReset = nullptr;
  decltype(&curl_easy_perform) easyPerform = nullptr;
  decltype(&curl_easy_strerror) easyStrerror = nullptr;
  decltype(&curl_easy_setopt) easySetopt = nullptr;
  decltype(&curl_easy_getinfo) easyGetinfo = nullptr;
  decltype(&curl_slist_append) slistAppend = nullptr;
  decltype(&curl_slist_free_all) slistFreeAll = nullptr;
  decltype(&curl_free) free = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_cleanup) urlCleanup = nullptr;
  decltype(&curl_url_set) urlSet = nullptr;
  decltype(&curl_url_get) urlGet = nullptr;
};

template <class F>
bool bind(void* lib, const char* name, F& f) {
  f = reinterpret_cast<F>(dlsym(lib, name));
  return f != nullptr;
}

// The library's functions, all of them or none.
const Curl* curl() {
  static Curl loaded;
  static bool ok = false;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = dlopen(ROUTELARK_LIBCURL_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr)
      return;
    Curl c;
    ok = bind(lib, "curl_global_init", c.globalInit) &&
         bind(lib, "curl_easy_init", c.easyInit) &&
         bind(lib, "curl_easy_cleanup", c.easyCleanup) &&
         bind(lib, "curl_easy_reset", c.easyReset) &&
         bind(lib, "curl_easy_perform", c.easyPerform) &&
         bind(lib, "curl_easy_strerror", c.easyStrerror) &&
         bind(lib, "curl_easy_setopt", c.easySetopt) &&
         bind(lib, "curl_easy_getinfo", c.easyGetinfo) &&
         bind(lib, "curl_slist_append", c.slistAppend) &&
         bind(lib, "curl_slist_free_all", c.slistFreeAll) &&
         bind(lib, "curl_free", c.free) && bind(lib, "curl_url", c.url) &&
         bind(lib, "curl_url_cleanup", c.urlCleanup) &&
         bind(lib, "curl_url_set", c.urlSet) &&
         bind(lib, "curl_url_get", c.urlGet);
    if (ok)
      loaded = c;
  });
  return ok ? &loaded : nullptr;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  const Curl* c = curl();
  return c != nullptr ? c->globalInit(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  const Curl* c = curl();
  return c != nullptr ? c->easyInit() : nullptr;
}

// Every handle and list came from the library, so it is loaded by then.
void curl_easy_cleanup(CURL* handle) {
  if (handle != nullptr)
    curl()->easyCleanup(handle);
}

void curl_easy_reset(CURL* handle) { curl()->easyReset(handle); }

CURLcode curl_easy_perform(CURL* handle) { return curl()->easyPerform(handle); }

const char* curl_easy_strerror(CURLcode code) {
  const Curl* c = curl();
  return c != nullptr ? c->easyStrerror(code) : "libcurl could not be loaded";
}

// The option's number tells its argument's type, as libcurl reads it.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  va_list ap;
  va_start(ap, option);
  const Curl* c = curl();
  CURLcode rc = CURLE_FAILED_INIT;
  if (c == nullptr) {
    // Nothing to set.
  } else if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = c->easySetopt(handle, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = c->easySetopt(handle, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = c->easySetopt(handle, option, va_arg(ap, void (*)(void)));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = c->easySetopt(handle, option, va_arg(ap, curl_off_t));
  } else {
    rc = c->easySetopt(handle, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

// Every item of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  va_list ap;
  va_start(ap, info);
  void* where = va_arg(ap, void*);
  va_end(ap);
  const Curl* c = curl();
  return c != nullptr ? c->easyGetinfo(handle, info, where) : CURLE_FAILED_INIT;
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const Curl* c = curl();
  return c != nullptr ? c->slistAppend(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (list != nullptr)
    curl()->slistFreeAll(list);
}

// What libcurl handed out came from the library, so it is loaded by then.
void curl_free(void* p) {
  if (p != nullptr)
    curl()->free(p);
}

CURLU* curl_url(void) {
  const Curl* c = curl();
  return c != nullptr ? c->url() : nullptr;
}

void curl_url_cleanup(CURLU* handle) {
  if (handle != nullptr)
    curl()->urlCleanup(handle);
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part,
                       unsigned int flags) {
  return curl()->urlSet(handle, what, part, flags);
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part,
                       unsigned int flags) {
  return curl()->urlGet(handle, what, part, flags);
}

}  // extern "C"
