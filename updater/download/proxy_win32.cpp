// Windows keeps a user's proxy in the Internet settings: a fixed proxy list
// with its bypass list, or the address of a proxy auto-configuration (PAC)
// script, which WinHTTP runs for the URL. Automatic discovery (WPAD) is not
// attempted: on the many networks without it, it costs seconds of DNS and
// DHCP waiting on every update.
#include "updater/download/proxy.h"

#include "updater/platform/win32.h"

#include <winhttp.h>

#include "updater/platform/text.h"

namespace updater {
namespace {

std::string utf8_of(const wchar_t* text) {
    std::string out;
    if (text == nullptr || !native_to_utf8(NativeString(text), out)) return std::string();
    return out;
}

void free_text(wchar_t* text) {
    if (text) GlobalFree(text);
}

}  // namespace

std::string system_proxy_for(const std::string& url) {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return std::string();
    std::string proxies = utf8_of(config.lpszProxy);
    std::string bypass = utf8_of(config.lpszProxyBypass);
    if (config.lpszAutoConfigUrl != nullptr && config.lpszAutoConfigUrl[0] != L'\0') {
        NativeString wide_url;
        HINTERNET session = WinHttpOpen(L"kovrel-updater", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                        WINHTTP_NO_PROXY_BYPASS, 0);
        if (session != nullptr && native_from_utf8(url, wide_url)) {
            WINHTTP_AUTOPROXY_OPTIONS options{};
            options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
            options.lpszAutoConfigUrl = config.lpszAutoConfigUrl;
            options.fAutoLogonIfChallenged = TRUE;
            WINHTTP_PROXY_INFO info{};
            if (WinHttpGetProxyForUrl(session, wide_url.c_str(), &options, &info)) {
                // The script's answer replaces the fixed list: a proxy, or
                // DIRECT.
                proxies = info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY ? utf8_of(info.lpszProxy)
                                                                               : std::string();
                bypass = utf8_of(info.lpszProxyBypass);
                free_text(info.lpszProxy);
                free_text(info.lpszProxyBypass);
            }
        }
        if (session != nullptr) WinHttpCloseHandle(session);
    }
    free_text(config.lpszProxy);
    free_text(config.lpszProxyBypass);
    free_text(config.lpszAutoConfigUrl);
    return choose_proxy(proxies, bypass, url);
}

}  // namespace updater
