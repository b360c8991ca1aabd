// The proxy a download goes through, as the system configures it. On POSIX
// systems that is the environment (http_proxy, https_proxy, no_proxy), which
// libcurl reads by itself; on Windows it is the user's Internet settings: a
// fixed proxy list with its bypass list, or a proxy auto-configuration (PAC)
// script's answer, read through WinHTTP.
#pragma once

#include <string>

namespace updater {

// The proxy for `url` in libcurl's form ("host:port", or with a scheme such
// as "socks4://host:port"); empty for a direct connection or where libcurl
// reads the configuration itself. Never fails: a configuration that cannot
// be read means a direct connection, as it does for the system's own
// programs.
std::string system_proxy_for(const std::string& url);

// From a proxy list as Windows keeps it ("host:port" for every scheme, or
// "http=host:port;https=host:port;socks=host:port", entries separated by ';'
// or blanks) and its bypass list ("<local>;*.example.com;10.*"), the proxy
// for `url`: the entry for its scheme, else one for every scheme, else a
// SOCKS one; empty when the host is bypassed or no entry fits.
std::string choose_proxy(const std::string& proxies, const std::string& bypass, const std::string& url);

}  // namespace updater
