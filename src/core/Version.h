// The program's identity as it tells the update server and its scripts.
#pragma once

// The program's version text (scripts' "VERSION", the update request's <Version>).
inline constexpr const char* kVisVersion = "1.67";
// The operating-system text of the update request and the scripts' "OS".
inline constexpr const char* kVisOsName = "WINDOWS";
inline constexpr const char* kVisProductName = "Vireluma";
// The product web site's host, named in the new-version notice.
inline constexpr const char* kVisWebHost = "vireluma.org";
