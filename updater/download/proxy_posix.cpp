// POSIX systems configure proxies in the environment, which libcurl reads
// by itself for every transfer (http_proxy, https_proxy, no_proxy).
#include "updater/download/proxy.h"

namespace updater {

std::string system_proxy_for(const std::string&) { return std::string(); }

}  // namespace updater
