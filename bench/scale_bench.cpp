// Scale benchmark: a build pair of many small files (100,000 by default, a
// tenth of them changed in the second build), packed with
// `kovrel-update-tool pack`, then the player's side with the tool in its
// local form: `update` through the patch and through the full bundle (an
// empty installation), each followed by the helper's apply of the plan the
// tool wrote, then `verify-install` and `repair` of the updated installation;
// then the same in the URL form, the packed folder served by nginx on
// 127.0.0.1 over https (tests/download/servers.py).
// For each: the wall time, the peak resident set (wait4's ru_maxrss) and the
// sizes of the manifest and the plans; `pack` against `zip -r -6` of the new
// build, the apply against `cp -r` of the same tree.
//
// The tool is given a stand-in helper (it exits at once) so that the real
// helper can be run here, as a child of this program, on the plan the tool
// left: its peak is then measured like the tool's.
//
// With --wine-build DIR the same runs are made with the Windows build in DIR
// (tools/kovrel-update-tool.exe, helper/KOVRELUpdateApply.exe,
// bench/idle_probe.exe) under --wine (default "wine", from PATH; source
// scripts/wine-env.sh first). Wine's own share of a peak is shown by the
// floor: the peak of idle_probe.exe (a program that returns at once) run the
// same way, so that a figure minus the floor is the program's. The tool's
// own floor (`--help`: its image and the libraries it loads) is printed in
// both builds.
//
// Figures are printed, never asserted: only a failing command or a wrong
// installation stops it. Not run by the test suite.
//
//   scale_bench [--files N] [--runs N] [--dir DIR] [--keep]
//               [--tool PATH] [--helper PATH] [--wine-build DIR [--wine-only]] [--wine PROGRAM]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/workload.h"
#include "updater/documents/updater_state.h"

namespace {

namespace fs = std::filesystem;
using bench::die;
using bench::Measured;
using bench::median;
using bench::Random;
using bench::read_text;

struct Settings {
    int files = 100000;
    int runs = 3;
    fs::path dir;
    bool keep = false;
    bool native = true;  // --wine-only: the Windows build alone
    std::string tool = KOVREL_UPDATE_TOOL_EXE;
    std::string helper = KOVREL_HELPER_EXE;
    fs::path wine_build;
    std::string wine = "wine";
};

// How the programs of one build are started: natively, or through Wine with
// paths given as Z: paths.
struct Runner {
    std::string label;
    std::string tool;
    std::string helper;
    std::string stand_in;  // the helper the tool launches
    std::string wine;      // empty: native
    std::string probe;     // the trivial program whose peak is the floor (Wine only)

    std::string path(const fs::path& p) const {
        if (wine.empty()) return p.string();
        std::string text = "Z:" + fs::absolute(p).string();
        for (char& c : text)
            if (c == '/') c = '\\';
        return text;
    }
    std::vector<std::string> command(const std::string& program, std::vector<std::string> args) const {
        std::vector<std::string> all;
        if (!wine.empty()) all.push_back(wine);
        all.push_back(program);
        for (std::string& a : args) all.push_back(std::move(a));
        return all;
    }
};

std::string read_head(const fs::path& path, std::size_t size) {
    std::ifstream in(path, std::ios::binary);
    std::string text(size, '\0');
    in.read(&text[0], static_cast<std::streamsize>(size));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

std::string file_name(int i) {
    return "data/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".dat";
}

// A file's bytes follow from its index and version: 256 to 2,303 bytes,
// random apart from a readable first line, so that deflate has little to do
// and generation stays fast.
std::string file_bytes(int i, int version) {
    Random random{(static_cast<std::uint64_t>(i) << 8 | static_cast<std::uint64_t>(version)) * 2654435761u |
                  1};
    std::string data(256 + random.next() % 2048, '\0');
    random.fill(data);
    const std::string head = "file " + std::to_string(i) + " version " + std::to_string(version) + "\n";
    data.replace(0, head.size(), head);
    return data;
}

bool changed(int i) { return i % 10 == 3; }

void write_bytes(const fs::path& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) die("cannot write " + path.string());
}

// dir/old and dir/new; an unchanged file of the new build is a hard link.
void make_builds(const fs::path& dir, int files) {
    for (int i = 0; i < files; ++i) {
        const fs::path old_file = dir / "old" / file_name(i);
        const fs::path new_file = dir / "new" / file_name(i);
        if (i % 100 == 0) {
            fs::create_directories(old_file.parent_path());
            fs::create_directories(new_file.parent_path());
        }
        write_bytes(old_file, file_bytes(i, 1));
        std::error_code ec;
        if (changed(i))
            write_bytes(new_file, file_bytes(i, 2));
        else if (fs::create_hard_link(old_file, new_file, ec), ec)
            die("cannot link " + new_file.string() + ": " + ec.message());
    }
}

void remove_tree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) die("cannot remove " + path.string() + ": " + ec.message());
}

void copy_tree(const fs::path& from, const fs::path& to) {
    remove_tree(to);
    if (bench::run_program({"cp", "-r", from.string(), to.string()}) != 0)
        die("cp -r " + from.string() + " failed");
}

// An installation of the old build (or an empty one when `build` is 0) with
// the state file naming it.
void make_install(const fs::path& dir, const fs::path& install, int build) {
    if (build > 0)
        copy_tree(dir / "old", install);
    else {
        remove_tree(install);
        fs::create_directories(install);
    }
    updater::UpdaterState state;
    state.installed_build = state.verified_build = build;
    state.platform = "win32";
    std::string error;
    fs::create_directories(install / "mydata");
    if (build > 0 && !updater::write_updater_state(state, install / "mydata" / "state.json", error))
        die(error);
}

// The new build's changed files are in place (a full update: every file).
void check_install(const fs::path& install, int files, bool every) {
    for (int i = 0; i < files; ++i) {
        if (!every && !changed(i)) continue;
        if (read_text(install / file_name(i)) != file_bytes(i, changed(i) ? 2 : 1))
            die(install.string() + ": " + file_name(i) + " is not the new build's");
    }
}

Measured checked(const Measured& m, const std::string& what, const fs::path& err) {
    if (m.exit_code != 0)
        die(what + " failed (exit " + std::to_string(m.exit_code) + "):\n" +
            (err.empty() ? "" : read_text(err)));
    return m;
}

struct Figures {
    std::vector<double> seconds;
    std::vector<double> peak_mib;
    void add(const Measured& m) {
        seconds.push_back(m.seconds);
        peak_mib.push_back(static_cast<double>(m.peak_kib) / 1024.0);
    }
};

void print_line(const char* what, const Figures& f, const Figures* floor, const char* floor_name) {
    std::printf("  %-22s %8.2f s  peak %7.1f MiB", what, median(f.seconds), median(f.peak_mib));
    if (floor)
        std::printf("   | %s %6.2f s, %6.1f MiB (x%.2f time)", floor_name, median(floor->seconds),
                    median(floor->peak_mib), median(f.seconds) / median(floor->seconds));
    std::printf("\n");
    std::fflush(stdout);  // figures as they come: a run of 100,000 files takes minutes
}

std::string plan_token(const std::string& plan) {
    const std::string key = "\"session_token\":\"";
    const std::size_t at = plan.find(key);
    if (at == std::string::npos) return {};
    const std::size_t start = at + key.size();
    return plan.substr(start, plan.find('"', start) - start);
}

void run_all(const Runner& r, const Settings& s) {
    const fs::path& dir = s.dir;
    const fs::path work = dir / "work";
    const fs::path err = work / "stderr.txt";
    const fs::path said = work / "stdout.txt";
    fs::create_directories(work);
    std::printf("\n%s (%d files, %d runs, medians)\n", r.label.c_str(), s.files, s.runs);

    Figures floor;
    if (!r.probe.empty()) {
        for (int run = 0; run < s.runs; ++run)
            floor.add(checked(bench::run_measured(r.command(r.probe, {})), "probe", {}));
        std::printf("  %-22s %8.2f s  peak %7.1f MiB  (Wine's floor: subtract it from the peaks below)\n",
                    "idle_probe.exe", median(floor.seconds), median(floor.peak_mib));
    }
    // The tool doing nothing: its image and the libraries it loads, before
    // any file is looked at. Under Wine that includes Wine's own versions of
    // the system libraries (its crypt32 alone is about 8 MiB there).
    Figures idle_tool;
    for (int run = 0; run < s.runs; ++run)
        idle_tool.add(
            checked(bench::run_measured(r.command(r.tool, {"--help"}), {}, err), "tool --help", err));
    std::printf("  %-22s %8.2f s  peak %7.1f MiB  (the tool's own floor: its image and libraries)\n",
                "tool --help", median(idle_tool.seconds), median(idle_tool.peak_mib));
    // The URL forms' floor: one request over https (a manifest that is not
    // there), which loads the TLS libraries and makes one connection. Under
    // Wine those are Wine's crypt32 and TLS layer over the host's TLS
    // libraries, several MiB before any file is looked at.
    Figures https_tool;
    fs::create_directories(work / "floor-install");
    for (int run = 0; run < s.runs; ++run) {
        const bench::Servers servers = bench::start_servers(dir / "servers");
        const Measured m = bench::run_measured(
            r.command(r.tool,
                      {"verify-install",
                       "https://127.0.0.1:" + servers.ports.at("https_port") + "/scale/absent.json",
                       "--ca-file", r.path(servers.ca), r.path(work / "floor-install"), "--allow-unsigned"}),
            {}, err);
        bench::stop_servers();
        if (m.exit_code != 1 || read_text(err).find("404") == std::string::npos)
            die("the https floor's request did not fail with a 404:\n" + read_text(err));
        https_tool.add(m);
    }
    std::printf("  %-22s %8.2f s  peak %7.1f MiB  (the URL forms' floor: the tool, TLS and one request)\n",
                "tool, one https GET", median(https_tool.seconds), median(https_tool.peak_mib));
    // The helper's floor: started on a plan that it refuses at once (its
    // token does not match), after its window is up: its image, the window
    // and the libraries both load, no file work.
    Figures idle_helper;
    const fs::path floor_plan = work / "floor" / "apply_plan.json";
    fs::create_directories(floor_plan.parent_path());
    write_bytes(floor_plan, "{\"session_token\":\"floor\"}");
    for (int run = 0; run < s.runs; ++run) {
        const Measured m =
            bench::run_measured(r.command(r.helper, {"--kovrel-apply-update", "--plan-file",
                                                     r.path(floor_plan), "--session-token", "other"}),
                                {}, err);
        if (m.exit_code != 1)
            die("the helper's floor run did not refuse its plan (exit " + std::to_string(m.exit_code) + ")");
        idle_helper.add(m);
    }
    std::printf(
        "  %-22s %8.2f s  peak %7.1f MiB  (the helper's own floor: its image, window and libraries)\n",
        "helper, no work", median(idle_helper.seconds), median(idle_helper.peak_mib));

    Figures pack, zip;
    const fs::path out = work / "out";
    for (int run = 0; run < s.runs; ++run) {
        remove_tree(out);
        pack.add(checked(
            bench::run_measured(r.command(r.tool, {"pack", r.path(dir / "new"), r.path(out), "--build", "2",
                                                   "--previous", r.path(dir / "old"), "--from-build", "1"}),
                                {}, err),
            "pack", err));
        std::error_code ec;
        fs::remove(work / "new.zip", ec);
        const std::string zip_command = "cd '" + (dir / "new").string() + "' && exec zip -q -r -6 '" +
                                        (work / "new.zip").string() + "' .";
        zip.add(checked(bench::run_measured({"sh", "-c", zip_command}), "zip -r -6", {}));
    }
    std::printf("  written:");
    for (const fs::directory_entry& entry : fs::directory_iterator(out))
        if (entry.is_regular_file())
            std::printf(" %s %.2f MB", entry.path().filename().c_str(),
                        static_cast<double>(entry.file_size()) / 1e6);
    std::printf("\n");
    print_line("pack", pack, &zip, "zip -r -6");

    Figures copy;
    for (int run = 0; run < s.runs; ++run) {
        remove_tree(work / "copy");
        copy.add(checked(bench::run_measured({"cp", "-r", (dir / "new").string(), (work / "copy").string()}),
                         "cp", {}));
    }

    // The local form names the manifest (and for update the folder of the
    // bundles); the URL form fetches the same folder from nginx, which serves
    // work/out as /scale/ (see main). nginx lives at most ten minutes
    // (tests/download/servers.py), less than a Windows run of 100,000 files
    // takes, so it is started for each command of the URL form and stopped
    // after it.
    const std::vector<std::string> local = {r.path(out / "manifest.json"), r.path(out)};
    const std::vector<std::string> manifest = {r.path(out / "manifest.json")};
    const std::vector<std::string> url;  // empty: the URL form
    const auto tool = [&](const char* command, const std::vector<std::string>& source,
                          const fs::path& install, std::vector<std::string> options, const fs::path& output) {
        std::vector<std::string> args = {command};
        bench::Servers servers;
        if (source.empty()) {
            servers = bench::start_servers(dir / "servers");
            args.insert(args.end(),
                        {"https://127.0.0.1:" + servers.ports.at("https_port") + "/scale/manifest.json",
                         "--ca-file", r.path(servers.ca)});
        }
        args.insert(args.end(), source.begin(), source.end());
        args.push_back(r.path(install));
        args.push_back("--allow-unsigned");
        args.insert(args.end(), options.begin(), options.end());
        const Measured m = bench::run_measured(r.command(r.tool, args), output, err);
        if (source.empty()) bench::stop_servers();
        return checked(m, std::string(command) + (source.empty() ? " (URL)" : ""), err);
    };
    for (int route = 0; route < 4; ++route) {
        const bool patch = route % 2 == 0;
        const bool over_http = route >= 2;
        const std::string form = over_http ? ", URL" : "";
        const fs::path install = work / "install";
        Figures update, apply;
        std::uintmax_t plan_size = 0;
        for (int run = 0; run < s.runs; ++run) {
            make_install(dir, install, patch ? 1 : 0);
            update.add(tool("update", over_http ? url : local, install, {"--helper", r.stand_in}, said));
            const fs::path plan = install / "mydata" / "apply_plan.json";
            // Only the plan's head, where the token is: this program's own
            // peak would otherwise be counted in the helper's (see main).
            const std::string plan_text = read_head(plan, 4096);
            if (plan_text.empty()) die("update left no plan at " + plan.string());
            plan_size = fs::file_size(plan);
            apply.add(checked(
                bench::run_measured(r.command(r.helper, {"--kovrel-apply-update", "--plan-file", r.path(plan),
                                                         "--session-token", plan_token(plan_text)}),
                                    {}, err),
                "the helper's apply", install / "mydata" / "logs" / "helper.log"));
            check_install(install, s.files, !patch);
        }
        std::printf("  %s%s: plan %.2f MB; %s\n", patch ? "patch" : "full bundle", form.c_str(),
                    static_cast<double>(plan_size) / 1e6,
                    bench::line_starting(read_text(said), "update through").c_str());
        if (over_http) std::printf("  %s\n", bench::line_starting(read_text(said), "fetched").c_str());
        print_line(("update (" + std::string(patch ? "patch" : "full") + form + ")").c_str(), update, nullptr,
                   "");
        print_line(("helper apply (" + std::string(patch ? "patch" : "full") + form + ")").c_str(), apply,
                   &copy, "cp -r");
    }

    // The installation now holds the new build, a record of it included.
    Figures verify, repair;
    const fs::path install = work / "install";
    Figures verify_url, repair_url;
    for (int run = 0; run < s.runs; ++run) {
        verify.add(tool("verify-install", manifest, install, {"--full"}, {}));
        repair.add(tool("repair", manifest, install, {"--helper", r.stand_in}, {}));
        verify_url.add(tool("verify-install", url, install, {"--full"}, {}));
        repair_url.add(tool("repair", url, install, {"--helper", r.stand_in}, {}));
    }
    print_line("verify-install --full", verify, nullptr, "");
    print_line("repair (nothing to do)", repair, nullptr, "");
    print_line("verify-install, URL", verify_url, nullptr, "");
    print_line("repair, URL", repair_url, nullptr, "");
    if (!r.probe.empty())
        std::printf("  (every peak above includes Wine's floor of %.1f MiB)\n", median(floor.peak_mib));
}

Settings parse(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--keep") {
            s.keep = true;
            continue;
        }
        if (arg == "--wine-only") {
            s.native = false;
            continue;
        }
        if (i + 1 >= argc) die("missing value after " + arg);
        const std::string value = argv[++i];
        if (arg == "--files")
            s.files = std::atoi(value.c_str());
        else if (arg == "--runs")
            s.runs = std::atoi(value.c_str());
        else if (arg == "--dir")
            s.dir = value;
        else if (arg == "--tool")
            s.tool = value;
        else if (arg == "--helper")
            s.helper = value;
        else if (arg == "--wine-build")
            s.wine_build = value;
        else if (arg == "--wine")
            s.wine = value;
        else
            die("unknown option " + arg);
    }
    if (s.files < 10 || s.runs < 1) die("--files must be at least 10 and --runs at least 1");
    if (s.dir.empty()) s.dir = fs::temp_directory_path() / ("scale_bench." + std::to_string(::getpid()));
    s.dir = fs::absolute(s.dir);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const Settings s = parse(argc, argv);
    fs::create_directories(s.dir);
    // nginx serves the folder that each run packs into (work/out) as /scale/.
    std::error_code ec;
    fs::create_directories(s.dir / "servers" / "root", ec);
    fs::create_directory_symlink(s.dir / "work" / "out", s.dir / "servers" / "root" / "scale", ec);
    if (ec) die("cannot link the served folder: " + ec.message());
    const auto start = std::chrono::steady_clock::now();
    make_builds(s.dir, s.files);
    std::printf("builds of %d files made in %s (%.1f s)\n", s.files, s.dir.c_str(),
                bench::seconds_since(start));

    Runner native{"native", s.tool, s.helper, "/bin/true", "", ""};
    if (s.native) run_all(native, s);
    if (!s.wine_build.empty()) {
        const fs::path b = fs::absolute(s.wine_build);
        Runner wine{"Windows build under " + s.wine,
                    (b / "tools" / "kovrel-update-tool.exe").string(),
                    (b / "helper" / "KOVRELUpdateApply.exe").string(),
                    "",
                    s.wine,
                    (b / "bench" / "idle_probe.exe").string()};
        wine.stand_in = wine.path(b / "bench" / "idle_probe.exe");
        run_all(wine, s);
    }
    // posix_spawn shares this program's memory with the child until it
    // starts its program, and the kernel counts that share in the child's
    // peak: every figure above is at least this one.
    std::printf("\n(this program's own peak: %.1f MiB, a floor of every peak above)\n",
                static_cast<double>(bench::own_peak_rss_kib()) / 1024.0);
    if (!s.keep) remove_tree(s.dir);
    return 0;
}
