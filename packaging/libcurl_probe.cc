// Linked with libcurl and never run: dpkg-shlibdeps reads the package's
// libcurl dependency from it (see CPackConfig.cmake). It refers to every
// libcurl function the program loads (src/curl_loader.cc).
#include <curl/curl.h>

namespace {
const void* const kLoaded[] = {
    reinterpret_cast<const void*>(&curl_global_init),
    reinterpret_cast<const void*>(&curl_easy_init),
    reinterpret_cast<const void*>(&curl_easy_cleanup),
    reinterpret_cast<const void*>(&curl_easy_reset),
    reinterpret_cast<const void*>(&curl_easy_perform),
    reinterpret_cast<const void*>(&curl_easy_strerror),
    reinterpret_cast<const void*>(&curl_easy_setopt),
    reinterpret_cast<const void*>(&curl_easy_getinfo),
    reinterpret_cast<const void*>(&curl_slist_append),
    reinterpret_cast<const void*>(&curl_slist_free_all),
    reinterpret_cast<const void*>(&curl_free),
    reinterpret_cast<const void*>(&curl_url),
    reinterpret_cast<const void*>(&curl_url_cleanup),
    reinterpret_cast<const void*>(&curl_url_set),
    reinterpret_cast<const void*>(&curl_url_get),
};
}  // namespace

int main() {
  for (const void* f : kLoaded) {
    if (f == nullptr)
      return 1;
  }
  return 0;
}
