// The helper with the tests' fault-injecting module, made to last: every
// 1 MiB block of a staged file's copy waits the milliseconds given by
// "--test-block-delay-ms" before it goes on, so that the window's tests can
// watch a long apply. Otherwise the product's entry point, unchanged.
#include <cstdlib>

#include "helper/helper_main.h"
#include "updater/common/command_line.h"
#include "updater/platform/fault_injection.h"
#include "updater/platform/process.h"

int main() {
    const updater::ArgumentMap map = updater::parse_arguments(updater::command_line_arguments());
    const auto delay = map.find("--test-block-delay-ms");
    if (delay != map.end())
        updater::inject_fs_delay(updater::FsOp::copy_block, std::atoi(delay->second.c_str()));
    return updater::helper_main();
}
