// What the helper executable's resources must say, checked on the built file
// by the Windows loader (helper_window_test) and by a plain PE reader
// natively (helper_pe_file_test).
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace updater_test {

// `manifest` and `version` are the raw bytes of the RT_MANIFEST and
// RT_VERSION resources.
inline void expect_helper_resources(const std::string& manifest, const std::string& version) {
    for (const char* needle :
         {"level=\"asInvoker\"", "uiAccess=\"false\"",
          "{e2011457-1546-43c5-a5fe-008deee3d3f0}",  // Vista
          "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // 7
          "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  // 8
          "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  // 8.1
          "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // 10 and 11
          "<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true",
          // Sized for the system's DPI rather than scaled up blurred.
          "<dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true</dpiAware>"})
        EXPECT_NE(manifest.find(needle), std::string::npos) << needle;

    // The fixed part starts with its signature; the string table is UTF-16.
    const char signature[] = {'\xbd', '\x04', '\xef', '\xfe'};
    EXPECT_NE(version.find(std::string(signature, 4)), std::string::npos);
    auto utf16 = [](const std::string& ascii) {
        std::string out;
        for (const char c : ascii) out += std::string{c, '\0'};
        return out;
    };
    for (const char* text : {"OriginalFilename", "KOVRELUpdateApply.exe", "ProductName", "Kovrel Saga",
                             "CompanyName", "Kovrel", "FileVersion", "1.0.0.0"})
        EXPECT_NE(version.find(utf16(text)), std::string::npos) << text;
}

}  // namespace updater_test
