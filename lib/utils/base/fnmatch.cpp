/*
 * Implements shell-style matching once as a template over the character type, so narrow and wide
 * strings share a single recursive matcher. Matcher keeps where the string starts so that the
 * leading-period rule can tell whether a '.' opens the string. fnmatch turns a match into 0,
 * fileNameMatch calls it with escapes always off, and fileNameMatchWindows retries a failed match
 * after dropping a trailing "." or ".*" from the pattern.
 */
#include "utils/base/fnmatch.h"

#include <cctype>
#include <cwctype>

namespace zanto::utils {

namespace {

inline char foldCase(char c)
{
    // tolower takes values of unsigned char or EOF, so the char is cast first.
    return static_cast<char>(tolower(static_cast<unsigned char>(c)));
}

inline wchar_t foldCase(wchar_t c)
{
    // towlower follows the LC_CTYPE locale, so wide folding can change with it.
    return static_cast<wchar_t>(towlower(static_cast<wint_t>(c)));
}

template <class C> C fold(C c, int flags)
{
    return (flags & FNM_IGNORE_CASE) ? foldCase(c) : c;
}

template <class C> class Matcher {
public:
    explicit Matcher(const C* string) : start_(string) {}

    // p walks the pattern and s the string; the match holds only when both end together.
    bool match(const C* p, const C* s, int flags) const
    {
        for (;;) {
            C c = *p++;
            switch (c) {
            case C('\0'):
                return *s == C('\0');
            case C('?'):
                if (!matchesAnyOne(s, flags)) return false;
                ++s;
                break;
            case C('*'): {
                // A run of stars acts as one, so "**b" behaves as "*b".
                while (*p == C('*'))
                    ++p;
                // A star cannot take a guarded leading period: "*" against ".hidden" fails with
                // FNM_LEAD_PERIOD.
                if (isGuardedPeriod(s, flags)) return false;
                // A trailing star takes the rest unless FNM_PATH_NAME is set and the rest holds
                // '/': "a*" against "a/b" then fails.
                if (*p == C('\0')) return !(flags & FNM_PATH_NAME) || !contains(s, C('/'));
                // Try the rest of the pattern at each later position; the period rule
                // applies only where the string starts.
                for (; *s != C('\0'); ++s) {
                    if (match(p, s, flags & ~FNM_LEAD_PERIOD)) return true;
                    // The rest is tried at the '/' itself first, so a '/' in the pattern can match
                    // it; the star then stops there.
                    if (*s == C('/') && (flags & FNM_PATH_NAME)) return false;
                }
                return false;
            }
            case C('['): {
                if (!matchesAnyOne(s, flags)) return false;
                const C* next = nullptr;
                // matchClass sets next to the pattern position after the closing ']'.
                if (!matchClass(p, *s, flags, &next)) return false;
                p = next;
                ++s;
                break;
            }
            case C('\\'):
                if (!(flags & FNM_NO_ESCAPE)) {
                    // A backslash at the end of the pattern stands for itself.
                    if (*p != C('\0')) c = *p++;
                }
                [[fallthrough]];
            default:
                // Escaped or ordinary characters compare literally after optional folding; at the
                // end of the string *s is the terminator, which matches no other character.
                if (fold(c, flags) != fold(*s, flags)) return false;
                ++s;
                break;
            }
        }
    }

private:
    static bool contains(const C* s, C c)
    {
        for (; *s != C('\0'); ++s)
            if (*s == c) return true;
        return false;
    }

    bool isGuardedPeriod(const C* s, int flags) const
    {
        if (!(flags & FNM_LEAD_PERIOD) || *s != C('.')) return false;
        // s[-1] is read only when s lies after start_, since the left side of || is tested first.
        return s == start_ || ((flags & FNM_PATH_NAME) && s[-1] == C('/'));
    }

    // The checks shared by '?' and a bracket expression before they take one character.
    bool matchesAnyOne(const C* s, int flags) const
    {
        if (*s == C('\0')) return false;
        if (*s == C('/') && (flags & FNM_PATH_NAME)) return false;
        return !isGuardedPeriod(s, flags);
    }

    // p points after '['. False also for a class without its closing bracket.
    static bool matchClass(const C* p, C test, int flags, const C** next)
    {
        // '!' or '^' right after '[' negates the class.
        bool negate = *p == C('!') || *p == C('^');
        if (negate) ++p;
        test = fold(test, flags);
        bool found = false;
        bool first = true;
        for (;; first = false) {
            C c = *p++;
            if (c == C('\0')) return false;
            // A ']' in first place is a member, so "[]a]" matches "]".
            if (c == C(']') && !first) break;
            if (c == C('\\') && !(flags & FNM_NO_ESCAPE)) {
                c = *p++;
                if (c == C('\0')) return false;
            }
            C low = fold(c, flags);
            // A '-' makes a range only with a member after it; in "[a-]" both 'a' and '-' are
            // members.
            if (*p == C('-') && p[1] != C('\0') && p[1] != C(']')) {
                C hi = p[1];
                p += 2;
                if (hi == C('\\') && !(flags & FNM_NO_ESCAPE)) {
                    hi = *p++;
                    if (hi == C('\0')) return false;
                }
                hi = fold(hi, flags);
                // With FNM_IGNORE_CASE both ends and the tested character are folded, so "[A-C]"
                // becomes a to c and matches "b".
                if (low <= test && test <= hi) found = true;
            } else if (low == test) {
                found = true;
            }
        }
        *next = p;
        // The result is found, flipped when the class is negated.
        return found != negate;
    }

    const C* start_; // where the string starts, for the leading-period rule
};

template <class C> int fnmatchImpl(const C* pattern, const C* string, int flags)
{
    Matcher<C> matcher(string);
    return matcher.match(pattern, string, flags) ? 0 : 1;
}

template <class S> bool windowsMatch(const S& pattern, const S& name, bool ignoreCase)
{
    using C = typename S::value_type;
    if (fileNameMatch(pattern, name, ignoreCase)) return true;
    // "abc." against "abc": the first try fails, the name has no dot, so "abc" is tried and
    // matches.
    if (name.find(C('.')) == S::npos && !pattern.empty() && pattern.back() == C('.'))
        return fileNameMatch(pattern.substr(0, pattern.size() - 1), name, ignoreCase);
    // "*.*" against "README": the first try fails, so "*" is tried and matches; "x.*" against "x"
    // likewise tries "x".
    if (pattern.size() >= 2 && pattern[pattern.size() - 2] == C('.') && pattern.back() == C('*'))
        return fileNameMatch(pattern.substr(0, pattern.size() - 2), name, ignoreCase);
    return false;
}

inline int nameFlags(bool ignoreCase)
{
    // Escapes are always off, so a backslash in a file name pattern matches a backslash.
    return FNM_NO_ESCAPE | (ignoreCase ? FNM_IGNORE_CASE : 0);
}

} // namespace

int fnmatch(const char* pattern, const char* string, int flags)
{
    return fnmatchImpl(pattern, string, flags);
}

int fnmatch(const wchar_t* pattern, const wchar_t* string, int flags)
{
    return fnmatchImpl(pattern, string, flags);
}

bool fileNameMatch(const std::string& pattern, const std::string& name, bool ignoreCase)
{
    // The std::string forms pass c_str, so each string is compared up to its first NUL.
    return fnmatch(pattern.c_str(), name.c_str(), nameFlags(ignoreCase)) == 0;
}

bool fileNameMatch(const char* pattern, const char* name, bool ignoreCase)
{
    return fnmatch(pattern, name, nameFlags(ignoreCase)) == 0;
}

bool fileNameMatch(const std::wstring& pattern, const std::wstring& name, bool ignoreCase)
{
    return fnmatch(pattern.c_str(), name.c_str(), nameFlags(ignoreCase)) == 0;
}

bool fileNameMatch(const wchar_t* pattern, const wchar_t* name, bool ignoreCase)
{
    return fnmatch(pattern, name, nameFlags(ignoreCase)) == 0;
}

bool fileNameMatchWindows(const std::string& pattern, const std::string& name, bool ignoreCase)
{
    return windowsMatch(pattern, name, ignoreCase);
}

bool fileNameMatchWindows(const std::wstring& pattern, const std::wstring& name, bool ignoreCase)
{
    return windowsMatch(pattern, name, ignoreCase);
}

} // namespace zanto::utils
