/*
 * Decides whether a request path or host fits a Caddy matcher pattern, following the steps of the
 * Go functions that Caddy relies on, under one of two rule sets passed as MatchRules. A path is
 * decoded, lower-cased and cleaned, then goes to a substring, suffix or prefix test or to the glob
 * matcher; a pattern holding a percent sign takes a separate route that compares escapes. A host
 * pattern is first converted label by label to its ASCII form and then compared with the request
 * host, whose port is stripped. HostMatcher does that conversion once for a list of patterns and
 * keeps the results for repeated queries. The helpers share no state but a locale object created
 * on first use.
 */
#include "caddy_match.h"

#include <algorithm>
#include <cstdint>

#include <locale.h>
#include <wctype.h>

#include "ascii.h"

namespace routelark {

namespace {

// UTF-8 as Go reads and writes it -----------------------------------------

constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t r;
  // Bytes consumed, never zero, so loops that advance by it always end. An invalid byte has width
  // 1, which tells it from a real U+FFFD in the text, whose width is 3.
  std::size_t width;
};

// Go's utf8.DecodeRuneInString: an invalid or short sequence is U+FFFD of
// width 1, and so are surrogates and overlong forms.
Rune decodeRune(std::string_view s, std::size_t i) {
  // The cast matters because char may be signed, and a lead byte such as 0xE2 would then compare
  // as negative.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80)
    return {c, 1};
  // Lead bytes 0x80 to 0xC1 give 0: they are continuation bytes or could only begin an overlong
  // two-byte form. That is why the overlong test below needs no case for n == 2.
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size())
    return {kRuneError, 1};
  // The shift leaves just the payload bits of the lead byte: mask 0x1F for two bytes, 0x0F for
  // three, 0x07 for four. For E2 82 AC, r starts as 2, becomes 0x82 and ends as 0x20AC.
  char32_t r = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80)
      return {kRuneError, 1};
    r = (r << 6) | (b(k) & 0x3F);
  }
  bool overlong = (n == 3 && r < 0x800) || (n == 4 && r < 0x10000);
  if (overlong || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF))
    return {kRuneError, 1};
  return {r, n};
}

// Go's strings.Builder.WriteRune: a rune that is no character is U+FFFD.
void appendRune(std::string& out, char32_t r) {
  // Every caller's output therefore stays valid UTF-8, and cleanRequestPath depends on this to
  // have a byte value that cannot occur in its text.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF))
    r = kRuneError;
  auto put = [&](char32_t v) { out += static_cast<char>(v); };
  if (r < 0x80) {
    put(r);
  } else if (r < 0x800) {
    put(0xC0 | (r >> 6));
    put(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    put(0xE0 | (r >> 12));
    put(0x80 | ((r >> 6) & 0x3F));
    put(0x80 | (r & 0x3F));
  } else {
    put(0xF0 | (r >> 18));
    put(0x80 | ((r >> 12) & 0x3F));
    put(0x80 | ((r >> 6) & 0x3F));
    put(0x80 | (r & 0x3F));
  }
}

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x80;
  });
}

// Letter case -------------------------------------------------------------

// Go's unicode.ToLower and ToUpper are the simple mappings of UnicodeData,
// which glibc's C.UTF-8 carries too; without that locale only ASCII letters
// change case.
locale_t unicodeLocale() {
  // Created once, on first use, and kept for the life of the process. A failed newlocale leaves a
  // null locale, which the two case functions test for before calling the wide-character routines.
  static const locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return l;
}

char32_t toLowerRune(char32_t r) {
  if (r < 0x80)
    return r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r;
  locale_t l = unicodeLocale();
  return l == locale_t{}
             ? r
             : static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), l));
}

char32_t toUpperRune(char32_t r) {
  if (r < 0x80)
    return r >= 'a' && r <= 'z' ? r - ('a' - 'A') : r;
  locale_t l = unicodeLocale();
  return l == locale_t{}
             ? r
             : static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), l));
}

// One representative of a rune's case-folding orbit: Go's EqualFold takes
// "K", "k" and the Kelvin sign, "S", "s" and the long s, or the three sigmas,
// as one.
char32_t foldRune(char32_t r) { return toLowerRune(toUpperRune(r)); }

// Go's strings.ToLower: ASCII letters alone while every byte is ASCII, else
// rune by rune, invalid UTF-8 becoming U+FFFD.
std::string goToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // The ASCII route avoids decoding. On the other route the length may change, since the
  // three-byte Kelvin sign becomes a one-byte "k", so offsets into the input do not carry over to
  // the result.
  if (isASCII(s)) {
    for (char c : s)
      out += static_cast<char>(toLowerRune(static_cast<unsigned char>(c)));
    return out;
  }
  for (std::size_t i = 0; i < s.size();) {
    Rune d = decodeRune(s, i);
    appendRune(out, toLowerRune(d.r));
    i += d.width;
  }
  return out;
}

// Go's strings.EqualFold.
bool goEqualFold(std::string_view a, std::string_view b) {
  // Each side has its own cursor because equal runes can differ in width: "k" takes one byte and
  // the Kelvin sign three. Comparing the byte lengths first would therefore be wrong.
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    Rune x = decodeRune(a, i), y = decodeRune(b, j);
    if (x.r != y.r && foldRune(x.r) != foldRune(y.r))
      return false;
    i += x.width;
    j += y.width;
  }
  return i == a.size() && j == b.size();
}

// Paths -------------------------------------------------------------------

// Go's url.PathUnescape: "%XX" decoded, anything else kept; nothing for a
// broken escape.
std::optional<std::string> pathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the text. For "%41", i + 2 is 2 and the size 3, so it decodes to
    // "A"; "%4" and "%zz" make the whole call return nothing.
    if (i + 2 >= s.size() || hexDigitValue(s[i + 1]) < 0 ||
        hexDigitValue(s[i + 2]) < 0)
      return std::nullopt;
    out += static_cast<char>(hexDigitValue(s[i + 1]) * 16 +
                             hexDigitValue(s[i + 2]));
    i += 2;
  }
  return out;
}

// Go's shouldEscape for a path: what url.URL writes as "%XX".
bool escapedInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9'))
    return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return false;
    default:
      return true;
  }
}

// Go's URL.EscapedPath for a request whose path came as `wire` and decodes
// to `path`: the wire form when it is a valid encoding, else Go's own.
std::string escapedPath(std::string_view wire, std::string_view path) {
  // The percent sign is accepted without looking at its digits, because caddyPathMatch has already
  // refused a path whose escapes do not decode. A space is not accepted, so "/a b" is rebuilt from
  // the decoded path as "/a%20b".
  bool valid = std::all_of(wire.begin(), wire.end(), [](char ch) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        return true;
      default:
        return !escapedInPath(c);
    }
  });
  if (valid)
    return std::string(wire);
  std::string out;
  for (char ch : path) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (escapedInPath(c)) {
      out += '%';
      appendHexByte(out, c, HexCase::kUpper);
    } else {
      out += ch;
    }
  }
  return out;
}

// Go's path.Clean.
std::string goClean(std::string_view p) {
  if (p.empty())
    return ".";
  bool rooted = p[0] == '/';
  std::string out;
  // r reads p, and dotdot is the length of out that a ".." may not cut into: the root slash, or
  // the leading ".." elements of a relative path. So "/../a" becomes "/a", while "../../a" stays
  // as it is.
  std::size_t r = 0, dotdot = 0;
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  std::size_t n = p.size();
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' &&
               (r + 2 == n || p[r + 2] == '/')) {
      // The ".." removes the last element written. For "/a/b/../c", out is "/a/b" here, is cut to
      // "/a", and ends as "/a/c".
      r += 2;
      if (out.size() > dotdot) {
        // Back to the slash before the last element, or to the root.
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty())
          out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty()))
        out += '/';
      for (; r < n && p[r] != '/'; ++r) out += p[r];
    }
  }
  return out.empty() ? "." : out;
}

// Caddy's cleanPath: path.Clean, keeping a trailing slash.
std::string cleanKeepingSlash(std::string_view p) {
  std::string cleaned = goClean(p);
  // The root already ends in a slash, and adding another would give "//".
  if (cleaned != "/" && !p.empty() && p.back() == '/')
    cleaned += '/';
  return cleaned;
}

// Caddy's CleanPath. Without merging, an impossible byte goes between two
// slashes so that path.Clean keeps the empty segment, and goes again after.
std::string cleanRequestPath(std::string_view p, bool mergeSlashes) {
  if (mergeSlashes)
    return cleanKeepingSlash(p);
  // This byte never occurs in UTF-8, and the loop writes each rune back as valid UTF-8, so a raw
  // 0xFF in the request becomes U+FFFD. The erase at the end thus removes only the bytes inserted
  // here. "/a//b" is held as "/a/", the byte, "/b", and comes back as "/a//b".
  constexpr char kHold = '\xff';
  std::string held;
  for (std::size_t i = 0; i < p.size();) {
    if (p[i] == '/' && i > 0 && p[i - 1] == '/')
      held += kHold;
    Rune d = decodeRune(p, i);
    appendRune(held, d.r);
    i += d.width;
  }
  std::string cleaned = cleanKeepingSlash(held);
  cleaned.erase(std::remove(cleaned.begin(), cleaned.end(), kHold),
                cleaned.end());
  return cleaned;
}

// Go's path.Match, in its own steps: the pattern is cut into chunks, each a
// star run and the text up to the next star; a chunk goes at the first place
// it fits and is never tried again elsewhere (but the last, which must end
// the name), so the cost is chunk length times name length at most.
struct Chunk {
  bool star;
  // Both views point into the pattern given to scanChunk, so its text must outlive the chunk. The
  // star run itself is in neither.
  std::string_view text;
  std::string_view rest;
};

// Cuts one chunk off the front: "**ab*c" gives star true, text "ab" and rest "*c". The rest is
// either empty or begins with a star, so each later chunk has its star flag set.
Chunk scanChunk(std::string_view p) {
  Chunk c{false, {}, {}};
  while (!p.empty() && p.front() == '*') {
    p.remove_prefix(1);
    c.star = true;
  }
  bool inRange = false;
  std::size_t i = 0;
  for (; i < p.size(); ++i) {
    char ch = p[i];
    if (ch == '\\') {
      // Skips the escaped character so that "\*" does not end the chunk. A backslash at the very
      // end stays in the text, where matchChunk reports it as malformed.
      if (i + 1 < p.size())
        ++i;
    } else if (ch == '[') {
      // Inside brackets a star is an ordinary member of the class, so "[*]" must not be split.
      inRange = true;
    } else if (ch == ']') {
      inRange = false;
    } else if (ch == '*' && !inRange) {
      break;
    }
  }
  c.text = p.substr(0, i);
  c.rest = p.substr(i);
  return c;
}

// A malformed pattern is kept apart from a miss because goPathMatch may try a missed chunk further
// along the name, but gives up at once on a malformed one.
enum class ChunkFit { kFits, kNoFit, kBadPattern };

// One character of a class: "\" escapes; nothing when malformed.
std::optional<char32_t> classChar(std::string_view& chunk) {
  if (chunk.empty() || chunk.front() == '-' || chunk.front() == ']')
    return std::nullopt;
  if (chunk.front() == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty())
      return std::nullopt;
  }
  Rune d = decodeRune(chunk, 0);
  chunk.remove_prefix(d.width);
  // A class needs at least its closing bracket after any character, so running out of text here
  // means it is malformed. It also lets matchChunk read chunk.front() straight after a successful
  // call.
  if ((d.r == kRuneError && d.width == 1) || chunk.empty())
    return std::nullopt;
  return d.r;
}

// Go's matchChunk: whether `chunk` fits the start of `s`, leaving in `rest`
// what follows. The whole chunk is read even after a miss, so that a
// malformed one is always told.
ChunkFit matchChunk(std::string_view chunk, std::string_view s,
                    std::string_view& rest) {
  // Once set it stays set, and from then on s is neither read nor shortened; the loop goes on only
  // to check the syntax of the chunk.
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty())
      failed = true;
    char c = chunk.front();
    if (c == '[') {
      char32_t r = 0;
      if (!failed) {
        Rune d = decodeRune(s, 0);
        r = d.r;
        s.remove_prefix(d.width);
      }
      chunk.remove_prefix(1);
      bool negated = false;
      if (!chunk.empty() && chunk.front() == '^') {
        negated = true;
        chunk.remove_prefix(1);
      }
      bool match = false;
      int ranges = 0;
      for (;;) {
        // The bracket closes the class only after one member has been read. In "[]" it goes to
        // classChar instead, which refuses it, so an empty class is malformed.
        if (!chunk.empty() && chunk.front() == ']' && ranges > 0) {
          chunk.remove_prefix(1);
          break;
        }
        std::optional<char32_t> lo = classChar(chunk);
        if (!lo)
          return ChunkFit::kBadPattern;
        char32_t hi = *lo;
        if (chunk.front() == '-') {
          chunk.remove_prefix(1);
          std::optional<char32_t> h = classChar(chunk);
          if (!h)
            return ChunkFit::kBadPattern;
          hi = *h;
        }
        if (*lo <= r && r <= hi)
          match = true;
        ++ranges;
      }
      // The class fails when membership and negation agree: "[^a]" against "a" has both true, and
      // "[a]" against "b" has both false. There is no test for a slash here, so "[^a]" can take
      // one, unlike "?".
      if (match == negated)
        failed = true;
    } else if (c == '?') {
      if (!failed) {
        if (s.front() == '/')
          failed = true;
        // Removes a whole rune, so "?" takes a two-byte letter in one go. Literal text below is
        // compared byte by byte, which comes to the same result for equal UTF-8.
        s.remove_prefix(decodeRune(s, 0).width);
      }
      chunk.remove_prefix(1);
    } else {
      if (c == '\\') {
        chunk.remove_prefix(1);
        if (chunk.empty())
          return ChunkFit::kBadPattern;
      }
      if (!failed) {
        if (chunk.front() != s.front())
          failed = true;
        s.remove_prefix(1);
      }
      chunk.remove_prefix(1);
    }
  }
  // rest is written only on a fit, so callers may read it only after kFits.
  if (failed)
    return ChunkFit::kNoFit;
  rest = s;
  return ChunkFit::kFits;
}

// Escaped space: Caddy's matchPatternWithEscapeSequence, step for step.
// Where the pattern holds "%XX" the path's own escape is kept, elsewhere the
// path is decoded; "%*" is a star over the raw path. The text so built is
// then matched as a glob against the pattern with "%*" read as "*".
// Caddy 2.6 lower-cases only the path's escapes there, so its letters
// keep their case.
bool escapedMatch(std::string_view escaped, std::string_view pattern,
                  MatchRules rules) {
  bool anyCase = rules == MatchRules::kCurrent;
  std::string path = anyCase ? goToLower(escaped) : std::string(escaped);
  std::string built;
  std::size_t ip = 0, ie = 0;
  while (ip < pattern.size() && ie < path.size()) {
    std::string pathCh(1, path[ie]);
    std::string escapedCh;
    if (path[ie] == '%' && path.size() >= ie + 3) {
      // Lower-cased because the pattern already is, so "%2F" in a request meets "%2f" in a pattern
      // under either rule set.
      escapedCh = goToLower(path.substr(ie, 3));
      std::optional<std::string> d = pathUnescape(escapedCh);
      if (!d)
        return false;
      pathCh = *d;
      // Together with the later ++ie this passes over all three bytes of the escape.
      ie += 2;
    }
    bool normalize = true;
    bool star = false;
    char pc = pattern[ip];
    if (pc == '%') {
      if (pattern.size() >= ip + 3 && pattern[ip + 1] != '*') {
        // An escape in the pattern demands an escape in the path: pattern "/%61" matches the
        // request "/%61" but not "/a", for which escapedCh is empty and nothing is added.
        built += escapedCh;
        ++ie;
        ip += 3;
        continue;
      }
      // Steps from the percent sign to the star after it, so that ip + 1 below is the byte
      // following the star for both spellings.
      ++ip;
      normalize = false;
      star = true;
    } else if (pc == '*') {
      star = true;
    }
    if (star) {
      std::string_view remaining = std::string_view(path).substr(ie);
      std::size_t until = remaining.size();
      // The star takes the path up to the first occurrence of the next pattern byte. With pattern
      // "/a%2f*.php" and path "/a%2fb%20c.php" it takes "b%20c", adding "b c" for "*"; written
      // "%*" it would add "b%20c" unchanged.
      if (ip + 1 < pattern.size()) {
        until = remaining.find(pattern[ip + 1]);
        if (until == std::string_view::npos)
          return false;
      }
      if (until > 0) {
        std::string_view next = remaining.substr(0, until);
        if (normalize) {
          std::optional<std::string> d = pathUnescape(next);
          if (!d)
            return false;
          built += *d;
        } else {
          built += next;
        }
        ie += until;
      }
    } else {
      built += pathCh;
      ++ie;
    }
    ++ip;
  }
  std::string glob;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == '*')
      continue;
    glob += pattern[i];
  }
  // Lower-cased a second time because decoding can bring capitals back: "%41" turns into "A" only
  // after the first pass.
  return goPathMatch(glob, anyCase ? goToLower(built) : built);
}

std::size_t countStars(std::string_view s) {
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), '*'));
}

// Hosts -------------------------------------------------------------------

// RFC 3492 with the parameters of IDNA, as Go's x/net/idna computes it:
// 32-bit arithmetic whose overflow is an error.
constexpr std::int32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38,
                       kDamp = 700, kInitialBias = 72, kInitialN = 128;

// The product is formed in 64 bits so that the limit can be tested before anything is stored. On
// overflow it returns false and leaves acc unchanged. The test relies on acc not being negative.
bool mulAdd(std::int32_t& acc, std::int32_t b, std::int32_t c) {
  std::int64_t p = std::int64_t{b} * c;
  if (p > std::int64_t{INT32_MAX} - acc)
    return false;
  acc += static_cast<std::int32_t>(p);
  return true;
}

// Computes the next bias from the last delta, so that the thresholds suit deltas of similar size.
// Encoder and decoder must call it with the same values at the same points, or their digits no
// longer agree.
std::int32_t adapt(std::int32_t delta, std::int32_t points, bool first) {
  delta /= first ? kDamp : 2;
  delta += delta / points;
  std::int32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

// How many digit values end a number at position k, held between kTMin and kTMax. With bias 72, k
// = 36 gives 1 and k = 108 gives 26.
std::int32_t threshold(std::int32_t k, std::int32_t bias) {
  return k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
}

std::vector<char32_t> runesOf(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    Rune d = decodeRune(s, i);
    out.push_back(d.r);
    i += d.width;
  }
  return out;
}

// Copies the ASCII characters first, then encodes where the others go, in rising code point order.
// "bücher" gives "xn--bcher-" followed by "kva". Returns nothing when delta would overflow.
std::optional<std::string> punyEncode(std::string_view label) {
  std::vector<char32_t> runes = runesOf(label);
  std::string out = "xn--";
  std::int32_t basic = 0, remaining = 0;
  for (char32_t r : runes) {
    if (r < 0x80) {
      ++basic;
      out += static_cast<char>(r);
    } else {
      ++remaining;
    }
  }
  if (basic > 0)
    out += '-';
  std::int32_t delta = 0, n = kInitialN, bias = kInitialBias, h = basic;
  while (remaining != 0) {
    // Finds the smallest code point not yet handled. The loop runs only while such a rune remains,
    // so m does not keep its starting value.
    std::int32_t m = INT32_MAX;
    for (char32_t r : runes) {
      auto v = static_cast<std::int32_t>(r);
      if (m > v && v >= n)
        m = v;
    }
    // Skipping a code point costs one step for each of the h + 1 insertion places. For "bücher", n
    // goes from 128 to 252 with h = 5, so delta grows by 124 * 6 = 744.
    if (!mulAdd(delta, m - n, h + 1))
      return std::nullopt;
    n = m;
    for (char32_t r : runes) {
      auto v = static_cast<std::int32_t>(r);
      // Each smaller rune passed moves the insertion place one to the right; the "b" of "bücher"
      // raises delta from 744 to 745.
      if (v < n) {
        if (delta == INT32_MAX)
          return std::nullopt;
        ++delta;
        continue;
      }
      if (v > n)
        continue;
      // Writes delta as digits of varying base, lowest first; a digit below its threshold ends the
      // number. For 745 with bias 72 the digits are 10, 21 and 0, written "kva".
      std::int32_t q = delta;
      for (std::int32_t k = kBase;; k += kBase) {
        std::int32_t t = threshold(k, bias);
        if (q < t)
          break;
        std::int32_t digit = t + (q - t) % (kBase - t);
        out += static_cast<char>(digit < 26 ? 'a' + digit : '0' + digit - 26);
        q = (q - t) / (kBase - t);
      }
      out += static_cast<char>(q < 26 ? 'a' + q : '0' + q - 26);
      bias = adapt(delta, h + 1, h == basic);
      delta = 0;
      ++h;
      --remaining;
    }
    ++delta;
    ++n;
  }
  return out;
}

// The reverse of punyEncode, given the label without its "xn--". Returns nothing for an invalid
// digit, a number cut short, an overflow or a code point above 0x10FFFF.
std::optional<std::string> punyDecode(std::string_view encoded) {
  if (encoded.empty())
    return std::string();
  std::size_t dash = encoded.rfind('-');
  std::size_t pos = dash == std::string_view::npos ? 0 : dash + 1;
  // The last hyphen is also the first character, so no ASCII text stands before it; this form is
  // refused.
  if (pos == 1)
    return std::nullopt;
  // Nothing follows the last hyphen, so the label is plain ASCII: "abc-" decodes to "abc".
  if (pos == encoded.size())
    return std::string(encoded.substr(0, encoded.size() - 1));
  std::vector<char32_t> out;
  if (pos != 0)
    out = runesOf(encoded.substr(0, pos - 1));
  std::int32_t i = 0, n = kInitialN, bias = kInitialBias;
  while (pos < encoded.size()) {
    std::int32_t oldI = i, w = 1;
    for (std::int32_t k = kBase;; k += kBase) {
      if (pos == encoded.size())
        return std::nullopt;
      char c = encoded[pos++];
      std::int32_t digit = c >= '0' && c <= '9'   ? c - '0' + 26
                           : c >= 'A' && c <= 'Z' ? c - 'A'
                           : c >= 'a' && c <= 'z' ? c - 'a'
                                                  : -1;
      if (digit < 0 || !mulAdd(i, digit, w))
        return std::nullopt;
      std::int32_t t = threshold(k, bias);
      if (digit < t)
        break;
      std::int32_t next = 0;
      if (!mulAdd(next, w, kBase - t))
        return std::nullopt;
      w = next;
    }
    // Caps the label at 1024 runes, which also bounds the cost of the repeated insertions below.
    if (out.size() >= 1024)
      return std::nullopt;
    auto x = static_cast<std::int32_t>(out.size() + 1);
    bias = adapt(i - oldI, x, oldI == 0);
    // One number holds both the code point step and the place. For "bcher-kva", i is 745 and x is
    // 6: 745 / 6 = 124 gives code point 252, and the remainder 1 puts "ü" after the "b".
    std::int64_t code = std::int64_t{n} + i / x;
    i %= x;
    if (code > 0x10FFFF)
      return std::nullopt;
    n = static_cast<std::int32_t>(code);
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  std::string text;
  for (char32_t r : out) appendRune(text, r);
  return text;
}

std::optional<std::string> labelASCII(std::string_view label) {
  std::string text(label);
  // An encoded label is decoded and encoded again so that different spellings meet in one form:
  // "xn--abc-" ends as plain "abc". The prefix test is case-sensitive.
  if (label.starts_with("xn--")) {
    std::optional<std::string> decoded = punyDecode(label.substr(4));
    if (!decoded)
      return std::nullopt;
    text = std::move(*decoded);
  }
  return isASCII(text) ? std::optional<std::string>(text) : punyEncode(text);
}

bool isFuzzy(std::string_view h) {
  return h.find_first_of("{*") != std::string_view::npos;
}

// Go's net.SplitHostPort as Caddy uses it: the host of "host:port" and
// "[v6]:port"; otherwise the whole text, brackets trimmed.
std::string_view requestHost(std::string_view hostport) {
  std::size_t colon = hostport.rfind(':');
  auto whole = [&] {
    std::string_view h = hostport;
    if (h.starts_with('['))
      h.remove_prefix(1);
    if (h.ends_with(']'))
      h.remove_suffix(1);
    return h;
  };
  if (colon == std::string_view::npos)
    return whole();
  std::string_view host;
  std::size_t afterHost = 0;
  if (hostport.starts_with('[')) {
    std::size_t end = hostport.find(']');
    // The last colon must come right after the closing bracket. In "[::1]" it lies inside, so
    // there is no port and whole() trims the brackets to "::1"; "[::1]:80" passes and also gives
    // "::1".
    if (end == std::string_view::npos || end + 1 != colon)
      return whole();
    host = hostport.substr(1, end - 1);
    afterHost = end + 1;
    if (hostport.substr(1).find('[') != std::string_view::npos)
      return whole();
  } else {
    host = hostport.substr(0, colon);
    // More than one colon without brackets is taken as a bare IPv6 address, so "::1" is kept whole
    // rather than losing its last part as a port.
    if (host.find(':') != std::string_view::npos ||
        hostport.find('[') != std::string_view::npos)
      return whole();
  }
  if (hostport.substr(afterHost).find(']') != std::string_view::npos)
    return whole();
  return host;
}

// One provisioned pattern against a request host: label by label when it
// holds a star, else the whole name, letter case never counting.
bool provisionedMatch(std::string_view pattern, std::string_view host) {
  if (pattern.find('*') == std::string_view::npos)
    return goEqualFold(host, pattern);
  for (;;) {
    std::size_t pd = pattern.find('.'), hd = host.find('.');
    std::string_view pl = pattern.substr(0, pd), hl = host.substr(0, hd);
    // A star stands for exactly one whole label. "*.example.com" fits "a.example.com" but neither
    // "example.com" nor "a.b.example.com"; a star inside a longer label is compared literally.
    if (pl != "*" && !goEqualFold(pl, hl))
      return false;
    // At least one side is on its last label here, so the positions are equal only when both are,
    // meaning the label counts agree.
    if (pd == std::string_view::npos || hd == std::string_view::npos)
      return pd == hd;
    pattern.remove_prefix(pd + 1);
    host.remove_prefix(hd + 1);
  }
}

// The pattern as Caddy keeps it once provisioned; nothing when Caddy
// refuses it.
std::optional<std::string> provisioned(std::string_view pattern,
                                       MatchRules rules) {
  if (rules == MatchRules::kCaddy26)
    return std::string(pattern);
  std::optional<std::string> a = hostASCII(pattern);
  if (!a || isFuzzy(*a))
    return a;
  return goToLower(*a);
}

}  // namespace

// Paths ----------------------------------------------------------------------

bool goPathMatch(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = scanChunk(pattern);
    pattern = c.rest;
    // A closing star takes all that is left, but not across a slash.
    if (c.star && c.text.empty())
      return name.find('/') == std::string_view::npos;
    std::string_view rest;
    ChunkFit fit = matchChunk(c.text, name, rest);
    // The last chunk must use up the name; an earlier one may leave a rest. "/f*.php" on
    // "/f.php.php" first fits with ".php" left over, is refused here, and the loop below finds the
    // later place.
    if (fit == ChunkFit::kFits && (rest.empty() || !pattern.empty())) {
      name = rest;
      continue;
    }
    if (fit == ChunkFit::kBadPattern)
      return false;
    bool found = false;
    if (c.star) {
      // The star taking nothing was tried above, so the search begins with it taking one byte. It
      // stops at a slash because a star may not cross one.
      for (std::size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        fit = matchChunk(c.text, name.substr(i + 1), rest);
        if (fit == ChunkFit::kFits) {
          if (pattern.empty() && !rest.empty())
            continue;
          name = rest;
          found = true;
          break;
        }
        if (fit == ChunkFit::kBadPattern)
          return false;
      }
    }
    if (!found)
      return false;
  }
  return name.empty();
}

bool caddyPathMatch(std::string_view rawPattern, std::string_view requestPath,
                    MatchRules rules) {
  std::optional<std::string> decoded = pathUnescape(requestPath);
  // Comes before the test for "*", so a request with a broken escape matches no pattern at all,
  // not even that one.
  if (!decoded)
    return false;
  std::string pattern = goToLower(rawPattern);
  if (pattern == "*")
    return true;
  // Double slashes in the request are merged unless the pattern itself contains one, since such a
  // pattern could otherwise never match.
  bool merge = pattern.find("//") == std::string::npos;
  if (pattern.find('%') != std::string::npos) {
    return escapedMatch(
        cleanRequestPath(escapedPath(requestPath, *decoded), merge), pattern,
        rules);
  }
  std::string lowered = goToLower(*decoded);
  if (rules == MatchRules::kCaddy26) {
    // Windows ignores trailing dots and spaces, so "/x.php." is "/x.php".
    std::size_t keep = lowered.find_last_not_of(". ");
    lowered.resize(keep == std::string::npos ? 0 : keep + 1);
  }
  std::string path = cleanRequestPath(lowered, merge);
  std::size_t stars = countStars(pattern);
  if (stars == 2 && pattern.front() == '*' && pattern.back() == '*')
    return path.find(std::string_view(pattern).substr(1, pattern.size() - 2)) !=
           std::string::npos;
  if (stars == 1 && pattern.front() == '*')
    return path.ends_with(std::string_view(pattern).substr(1));
  if (stars == 1 && pattern.back() == '*')
    return path.starts_with(
        std::string_view(pattern).substr(0, pattern.size() - 1));
  return goPathMatch(pattern, path);
}

// Hosts ----------------------------------------------------------------------

std::optional<std::string> hostASCII(std::string_view host) {
  std::string out;
  out.reserve(host.size());
  for (;;) {
    std::size_t dot = host.find('.');
    std::optional<std::string> label = labelASCII(host.substr(0, dot));
    if (!label)
      return std::nullopt;
    out += *label;
    if (dot == std::string_view::npos)
      return out;
    out += '.';
    host.remove_prefix(dot + 1);
  }
}

// Only the pattern is converted, not the request host. Under kCurrent, "bücher.de" therefore fits
// a request for "xn--bcher-kva.de" and not one that spells out the "ü". A pattern that cannot be
// converted matches nothing.
bool caddyHostMatch(std::string_view pattern, std::string_view host,
                    MatchRules rules) {
  std::optional<std::string> p = provisioned(pattern, rules);
  return p && provisionedMatch(*p, requestHost(host));
}

// Gives a lower-case key for looking names up. A name that cannot be converted falls back to its
// own lower-case spelling, so there is a key for every input.
std::string hostKey(std::string_view name, MatchRules rules) {
  if (rules == MatchRules::kCurrent) {
    if (std::optional<std::string> a = hostASCII(name))
      return goToLower(*a);
  }
  return goToLower(name);
}

// Converted forms are compared only when both names have one; otherwise both are compared as
// written, so that a converted name is never set against an unconverted one.
bool sameName(std::string_view a, std::string_view b, MatchRules rules) {
  if (rules == MatchRules::kCurrent) {
    std::optional<std::string> x = hostASCII(a), y = hostASCII(b);
    if (x && y)
      return goEqualFold(*x, *y);
  }
  return goEqualFold(a, b);
}

// Tells whether a name cannot be converted, or two names that differ as written become equal by
// conversion. "abc" and "xn--abc-" both convert to "abc", so the second is new in the first set
// but not in the other. "Abc" beside "abc" is already a repeat as written and does not count.
bool refusedWhenConverted(const std::vector<std::string_view>& hosts) {
  std::unordered_set<std::string> asWritten, converted;
  for (std::string_view h : hosts) {
    std::optional<std::string> a = hostASCII(h);
    if (!a)
      return true;
    bool newAsWritten = asWritten.insert(goToLower(h)).second;
    bool newConverted = converted.insert(goToLower(*a)).second;
    if (newAsWritten && !newConverted)
      return true;
  }
  return false;
}

// Up to 100 patterns stay in one list searched in order. From 101 on they are split: names without
// a star or brace go into a hash set, the others into a list that is still searched one by one.
HostMatcher::HostMatcher(const std::vector<std::string_view>& patterns,
                         MatchRules rules)
    : rules_(rules), large_(patterns.size() > 100) {
  for (std::string_view raw : patterns) {
    // Read from the pattern as given and before conversion, so a pattern that is then dropped
    // still counts.
    hasPlaceholder_ = hasPlaceholder_ || raw.find('{') != std::string::npos;
    std::optional<std::string> p = provisioned(raw, rules);
    if (!p)
      continue;
    if (!large_) {
      patterns_.push_back(std::move(*p));
    } else if (isFuzzy(*p)) {
      fuzzy_.push_back(std::move(*p));
    } else {
      exact_.insert(std::move(*p));
    }
  }
}

bool HostMatcher::admits(std::string_view hostport) const {
  std::string_view host = requestHost(hostport);
  // A set lookup needs identical text. Under kCurrent the stored names are lower-cased, so the
  // host must be too; under kCaddy26 they are stored as written, and in a large list a name
  // without a star or brace fits only in the same letter case.
  if (large_ &&
      exact_.contains(rules_ == MatchRules::kCurrent ? goToLower(host)
                                                     : std::string(host)))
    return true;
  const std::vector<std::string>& each = large_ ? fuzzy_ : patterns_;
  return std::any_of(each.begin(), each.end(), [&](const std::string& p) {
    return provisionedMatch(p, host);
  });
}

}  // namespace routelark
