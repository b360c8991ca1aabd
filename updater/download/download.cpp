// The resumable, verified download of one artifact, and the fetch of small
// documents, over http_get. The attempt loop keeps the ".part" between
// attempts and runs; the checksum runs alongside the writes (the kept prefix
// of a resumed file is read once), so a whole file is never read back.
#include "updater/download/download.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "updater/common/crc32.h"
#include "updater/common/path_text.h"
#include "updater/download/download_check.h"
#include "updater/download/http_get.h"
#include "updater/download/transfer_rules.h"
#include "updater/hash/sha256_pipeline.h"
#include "updater/json/text_file.h"
#include "updater/paths/relative_path.h"
#include "updater/platform/fs.h"
#include "updater/platform/text.h"

namespace updater {

namespace {

// CRC-32 or SHA-256, fed in order as the bytes reach the disk. The SHA-256
// runs on a thread of its own, so that it overlaps the transfer instead of
// slowing it (it is slower than a fast link); the CRC-32 is faster than any
// link and stays inline.
struct RunningChecksum {
    bool sha256 = false;
    std::uint32_t crc = kCrc32Initial;
    Sha256Pipeline pipeline;
    void start() {
        crc = kCrc32Initial;
        if (sha256) sha256_pipeline_start(pipeline, 256 * 1024, 4);
    }
    void add(const void* data, std::size_t size) {
        if (sha256)
            sha256_pipeline_add(pipeline, data, size);
        else
            crc = crc32_update(crc, data, size);
    }
    std::string finish() { return sha256 ? sha256_pipeline_finish_hex(pipeline) : crc32_text(crc); }
};

struct FileCloser {
    std::FILE* file = nullptr;
    ~FileCloser() {
        if (file) std::fclose(file);
    }
    bool close() {
        const bool ok = file && std::fclose(file) == 0;
        file = nullptr;
        return ok;
    }
};

// Feeds the first `size` bytes of `path` to `checksum`; false when the file
// cannot be read that far.
bool hash_prefix(const fs::path& path, std::uint64_t size, RunningChecksum& checksum) {
    FileCloser in;
    in.file = open_file(path, "rb");
    if (!in.file) return false;
    std::vector<char> buffer(1 << 20);
    while (size > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer.size()));
        if (std::fread(buffer.data(), 1, want, in.file) != want) return false;
        checksum.add(buffer.data(), want);
        size -= want;
    }
    return true;
}

// The validator that If-Range may carry: a strong ETag, else Last-Modified.
// A weak ETag ("W/...") does not promise identical bytes.
std::string strong_validator(const HttpAnswer& answer) {
    if (!answer.etag.empty() && answer.etag.compare(0, 2, "W/") != 0) return answer.etag;
    return answer.last_modified;
}

// "bytes <first>-<last>/<total>" of a 206 answer.
bool parse_content_range(const std::string& text, std::uint64_t& first, std::uint64_t& total) {
    unsigned long long a = 0, b = 0, t = 0;
    char unit[8] = {};
    if (std::sscanf(text.c_str(), "%7s %llu-%llu/%llu", unit, &a, &b, &t) != 4) return false;
    if (ascii_lower(unit) != "bytes" || b < a) return false;
    first = a;
    total = t;
    return true;
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    remove_path(path, ec);
}

fs::path with_suffix(const fs::path& path, const char* suffix) {
    fs::path result = path;
    result += suffix;
    return result;
}

}  // namespace

std::string url_for_messages(const std::string& url) {
    const std::size_t scheme = url.find("://");
    const std::size_t host = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t rest = url.find_first_of("/?#", host);
    const std::size_t authority_end = rest == std::string::npos ? url.size() : rest;
    const std::size_t at = url.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
    std::string shown = url.substr(0, host);
    shown += at != std::string::npos && at >= host ? url.substr(at + 1, authority_end - at - 1)
                                                   : url.substr(host, authority_end - host);
    const std::size_t tail = url.find_first_of("?#", authority_end);
    shown += url.substr(authority_end, (tail == std::string::npos ? url.size() : tail) - authority_end);
    if (tail != std::string::npos && url[tail] == '?') shown += "?...";
    return shown;
}

std::uint64_t download_bytes_missing(const fs::path& downloads_dir, const DownloadArtifact& artifact) {
    std::error_code ec;
    std::uint64_t have = 0;
    const fs::path final_path = downloads_dir / path_from_utf8(artifact.file);
    if (file_size(final_path, have, ec) && have == artifact.size_bytes) return 0;
    if (file_size(with_suffix(final_path, ".part"), have, ec) && have <= artifact.size_bytes)
        return artifact.size_bytes - have;
    return artifact.size_bytes;
}

bool check_url_scheme(const std::string& url, bool allow_http, std::string& error) {
    const std::string head = ascii_lower(url.substr(0, 8));
    if (head == "https://" && url.size() > 8) return true;
    if (head.compare(0, 7, "http://") == 0 && url.size() > 7) {
        if (allow_http) return true;
        error = "plain http refused: " + url_for_messages(url);
        return false;
    }
    error = "unsupported URL: " + url_for_messages(url);
    return false;
}

bool download_artifact(Updater& updater, const std::string& url, const DownloadArtifact& artifact,
                       const fs::path& downloads_dir, const DownloadOptions& options, DownloadResult& result,
                       std::string& error) {
    result = DownloadResult();
    // The name comes from the server: one plain file name, nothing that could
    // reach outside the downloads directory.
    fs::path name;
    if (!to_safe_relative_path(artifact.file, name, error)) return false;
    if (name != name.filename()) {
        error = "download name is not a plain file name: " + artifact.file;
        return false;
    }
    std::string algorithm;
    if (!check_declared_checksum(artifact, algorithm, error)) return false;
    if (artifact.size_bytes == 0) {
        error = "manifest gives no size for " + artifact.file;
        return false;
    }
    if (!check_url_scheme(url, options.allow_http, error)) return false;
    // Over plain http anyone on the path can change the bytes: a SHA-256
    // from a manifest that came over TLS still vouches for them, a CRC-32
    // (which anyone can match) does not.
    if (options.http_needs_sha256 && algorithm != "sha256" && ascii_lower(url.substr(0, 8)) != "https://") {
        error = "plain http refused: " + url_for_messages(url) + " (" + artifact.file + " is checked by " +
                algorithm + " only)";
        return false;
    }
    std::error_code ec;
    if (!make_directories(downloads_dir, ec)) {
        error = "cannot create downloads directory: " + path_text(downloads_dir) + " (" + ec.message() + ")";
        return false;
    }
    const fs::path final_path = downloads_dir / name;
    const fs::path part_path = with_suffix(final_path, ".part");
    const fs::path validator_path = with_suffix(part_path, ".validator");
    const std::uint64_t size = artifact.size_bytes;
    const std::string expected = ascii_lower(artifact.checksum);

    // A disk that cannot hold the rest fails now, not gigabytes later.
    const std::uint64_t missing = download_bytes_missing(downloads_dir, artifact);
    std::uint64_t available = 0;
    if (missing > 0 && available_space(downloads_dir, available, ec) && available < missing) {
        error = "not enough free space for the download: need " + std::to_string(missing) + " bytes, " +
                std::to_string(available) + " available in " + path_text(downloads_dir);
        return false;
    }

    // A whole, verified file from an earlier run is not fetched again; a
    // file under the final name that fails the checks is not the artifact.
    if (file_kind(final_path, ec) != FileKind::missing) {
        std::string why;
        if (check_downloaded_bundle(final_path, artifact, why)) {
            remove_quietly(part_path);
            remove_quietly(validator_path);
            result.already_present = true;
            if (updater.log) updater.log("[Updater] Download already complete: " + path_text(final_path));
            return true;
        }
        if (updater.log) updater.log("[Updater] Replacing a download that fails its checks: " + why);
        if (!remove_path(final_path, ec)) {
            error = "cannot remove download: " + path_text(final_path) + " (" + ec.message() + ")";
            return false;
        }
    }

    TransferProgress progress;
    progress.updater = &updater;
    progress.name = artifact.file;
    progress.total = size;
    std::int64_t backoff = std::max<std::int64_t>(options.first_backoff_ms, 0);
    bool restarted_after_mismatch = false;
    for (int attempt = 1;; ++attempt) {
        result.attempts = attempt;
        RunningChecksum checksum;
        checksum.sha256 = algorithm == "sha256";
        checksum.start();

        // What an earlier attempt or run left: resumable only with its
        // validator, within the declared size, and readable.
        std::uint64_t have = 0;
        std::string validator;
        if (file_kind(part_path, ec) == FileKind::regular && file_size(part_path, have, ec) && have > 0) {
            if (!read_text_file(validator_path, validator) || validator.empty() || have > size ||
                !hash_prefix(part_path, have, checksum)) {
                if (updater.log)
                    updater.log("[Updater] Discarding partial download: " + path_text(part_path));
                have = 0;
                validator.clear();
                checksum.start();
            }
        } else {
            have = 0;
        }
        if (attempt == 1) result.resumed_from = have;
        // A run that died between the last byte and the rename.
        if (have == size) {
            if (checksum.finish() == expected) {
                if (!rename_replace(part_path, final_path, ec)) {
                    error = "cannot rename download: " + path_text(part_path) + " (" + ec.message() + ")";
                    return false;
                }
                remove_quietly(validator_path);
                progress.report(have, true);
                if (updater.log) updater.log("[Updater] Downloaded " + path_text(final_path));
                return true;
            }
            if (updater.log) updater.log("[Updater] Discarding partial download: " + path_text(part_path));
            have = 0;
            validator.clear();
            checksum.start();
        }
        if (have > 0 && updater.log)
            updater.log("[Updater] Resuming " + artifact.file + " at " + std::to_string(have) + " of " +
                        std::to_string(size) + " bytes");

        FileCloser out;
        out.file = open_file(part_path, have > 0 ? "ab" : "wb");
        if (!out.file) {
            error = "cannot write partial download: " + path_text(part_path) + " (" + last_error_text() + ")";
            return false;
        }
        if (have == 0) remove_quietly(validator_path);
        // Writes of a quarter MiB cost no more calls than matter, and the
        // buffer is filled whole: under Wine every byte of it is resident.
        std::vector<char> file_buffer(256 * 1024);
        std::setvbuf(out.file, file_buffer.data(), _IOFBF, file_buffer.size());

        bool started = false;
        RateLimit rate;                  // this attempt's
        bool restart_from_zero = false;  // the kept bytes cannot be trusted any more
        const HttpBodySink sink = [&](const HttpAnswer& head, const char* data, std::size_t length,
                                      std::string& reason, bool& transient) {
            if (transfer_cancelled(options)) {
                reason = "cancelled";
                return false;
            }
            if (!started) {
                started = true;
                if (head.status == 206) {
                    std::uint64_t first = 0, total = 0;
                    if (have == 0 || !parse_content_range(head.content_range, first, total) ||
                        first != have || total != size) {
                        reason = "range answer does not fit the partial download: " + head.content_range;
                        transient = true;
                        restart_from_zero = true;
                        return false;
                    }
                } else {
                    // The whole file: a server without ranges, or one whose
                    // file changed since the ".part" was begun.
                    if (have > 0) {
                        if (updater.log)
                            updater.log("[Updater] Server sent the whole file; restarting " + artifact.file +
                                        " from zero");
                        // Reopened by name: freopen without a name is not
                        // supported by the Windows C runtime.
                        out.close();
                        out.file = open_file(part_path, "wb");
                        if (!out.file) {
                            reason = "cannot write partial download: " + path_text(part_path);
                            return false;
                        }
                        std::setvbuf(out.file, file_buffer.data(), _IOFBF, file_buffer.size());
                        have = 0;
                        checksum.start();
                    }
                    if (head.content_length >= 0 && static_cast<std::uint64_t>(head.content_length) != size) {
                        reason = "server file is " + std::to_string(head.content_length) +
                                 " bytes, manifest declares " + std::to_string(size);
                        return false;
                    }
                    const std::string fresh = strong_validator(head);
                    std::string ignored;
                    if (fresh.empty() || !write_text_file(validator_path, fresh, ignored))
                        remove_quietly(validator_path);
                }
            }
            if (length > size - have) {
                reason = "body longer than the declared " + std::to_string(size) + " bytes";
                return false;
            }
            if (std::fwrite(data, 1, length, out.file) != length) {
                reason =
                    "cannot write partial download: " + path_text(part_path) + " (" + last_error_text() + ")";
                return false;
            }
            checksum.add(data, length);
            have += length;
            result.fetched += length;
            progress.report(have, false);
            if (!keep_to_rate(rate, length, options)) {
                reason = "cancelled";
                return false;
            }
            return true;
        };

        HttpGetRequest request;
        request.url = url;
        if (have > 0) {
            request.range_from = have;
            request.if_range = validator;
        }
        HttpAnswer answer;
        std::string reason;
        bool transient = false;
        bool ok = http_get(request, options, sink, answer, reason, transient);
        if (ok && have < size) {
            ok = false;
            reason = "body cut short at " + std::to_string(have) + " of " + std::to_string(size) + " bytes";
            transient = true;
        }
        if (!ok && answer.status == 416) {
            // The server has no bytes past ours: the file there is not the
            // one the ".part" was begun from.
            reason = "range not satisfiable";
            transient = true;
            restart_from_zero = true;
        }
        // Not flushed to the disk before the rename: a file under the final
        // name is checked (size and checksum) before every use, so what a
        // power loss leaves there is fetched again, while a flush of a
        // multi-GiB bundle would cost seconds on every update.
        const bool flushed = std::fflush(out.file) == 0;
        const bool closed = out.close();
        if (!flushed || !closed) {
            error = "cannot write partial download: " + path_text(part_path) + " (" + last_error_text() + ")";
            return false;
        }
        if (restart_from_zero) {
            remove_quietly(part_path);
            remove_quietly(validator_path);
        }

        if (ok) {
            progress.report(have, true);
            const std::string got = checksum.finish();
            if (got == expected) {
                if (!rename_replace(part_path, final_path, ec)) {
                    error = "cannot rename download: " + path_text(part_path) + " (" + ec.message() + ")";
                    return false;
                }
                remove_quietly(validator_path);
                if (updater.log) updater.log("[Updater] Downloaded " + path_text(final_path));
                return true;
            }
            // Bytes that do not add up to the artifact are never kept. A
            // resumed file may have been spliced from two versions by a
            // server that ignored If-Range: one fresh start may mend that.
            remove_quietly(part_path);
            remove_quietly(validator_path);
            const bool spliced = result.resumed_from > 0 || attempt > 1;
            if (!spliced || restarted_after_mismatch) {
                error = "download failed: " + url_for_messages(url) + ": checksum mismatch: got " + got +
                        ", expected " + expected;
                return false;
            }
            restarted_after_mismatch = true;
            reason = "checksum mismatch after a resumed download";
            transient = true;
        }
        // An empty ".part" holds nothing worth keeping for the next run.
        std::uint64_t kept = 0;
        if (file_size(part_path, kept, ec) && kept == 0) {
            remove_quietly(part_path);
            remove_quietly(validator_path);
        }
        if (!wait_to_retry(updater, "Download", url, attempt, reason, transient, answer, options, backoff,
                           error))
            return false;
    }
}

namespace {

// Where a document's body goes: `restart` before each attempt, `take` for
// each piece (false with a reason stops the attempt, for good).
struct DocumentTarget {
    std::function<bool(std::string& reason)> restart;
    std::function<bool(const char* data, std::size_t size, std::string& reason)> take;
};

bool fetch_into(Updater& updater, const std::string& url, const DownloadOptions& options,
                std::size_t max_bytes, bool missing_ok, const DocumentTarget& target,
                const DocumentValidators* if_unchanged, FetchedDocument& document, std::string& error) {
    document = FetchedDocument();
    if (!check_url_scheme(url, options.allow_http, error)) return false;
    std::int64_t backoff = std::max<std::int64_t>(options.first_backoff_ms, 0);
    const auto start = std::chrono::steady_clock::now();
    // Milliseconds left before the deadline (INT32_MAX without one: a
    // libcurl timeout is a long, 32 bits on Windows).
    const auto remaining_ms = [&]() -> std::int64_t {
        if (options.document_deadline_ms <= 0) return INT32_MAX;
        const std::int64_t spent =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        return std::min<std::int64_t>(options.document_deadline_ms - spent, INT32_MAX);
    };
    const auto past_deadline = [&]() {
        error = "download failed: " + url_for_messages(url) +
                ": not complete within the document deadline of " +
                std::to_string(options.document_deadline_ms) + " ms";
        return false;
    };
    for (int attempt = 1;; ++attempt) {
        if (remaining_ms() <= 0) return past_deadline();
        std::size_t taken = 0;
        bool target_failed = false;
        std::string reason;
        if (!target.restart(reason)) {
            error = reason;
            return false;
        }
        const HttpBodySink sink = [&](const HttpAnswer&, const char* data, std::size_t length,
                                      std::string& sink_reason, bool&) {
            if (length > max_bytes - taken) {
                sink_reason = "document longer than " + std::to_string(max_bytes) + " bytes";
                return false;
            }
            if (!target.take(data, length, sink_reason)) {
                target_failed = true;
                return false;
            }
            taken += length;
            return true;
        };
        HttpGetRequest request;
        request.url = url;
        request.no_cache = true;
        request.accept_compressed = true;
        if (options.document_deadline_ms > 0) request.timeout_ms = remaining_ms();
        if (if_unchanged) {
            request.if_none_match = if_unchanged->etag;
            request.if_modified_since = if_unchanged->last_modified;
        }
        HttpAnswer answer;
        bool transient = false;
        const bool got = http_get(request, options, sink, answer, reason, transient);
        if (got || answer.status == 304) {
            document.validators.etag = answer.etag;
            document.validators.last_modified = answer.last_modified;
            document.final_url = answer.url.empty() ? url : answer.url;
        }
        if (got) {
            document.found = true;
            return true;
        }
        if (answer.status == 304) {
            // Only a copy the request named can be the one that is current;
            // a cache that answers 304 to a plain GET names nothing usable.
            if (!if_unchanged || if_unchanged->empty()) {
                error = "download failed: " + url_for_messages(url) +
                        ": the server answered 304 (not modified) to a request that named no copy";
                return false;
            }
            document.found = true;
            document.not_modified = true;
            return true;
        }
        if (missing_ok && answer.status == 404) return true;
        // libcurl's own timeout reads as a stall or a timeout: the deadline
        // is what ended it.
        if (remaining_ms() <= 0) return past_deadline();
        if (target_failed) transient = false;
        // A pause that would outlast the deadline ends the fetch now, with
        // no retry announced.
        std::int64_t pause = 0;
        std::string retry_line;
        Updater announce = updater;
        announce.log = [&retry_line](const std::string& line) { retry_line = line; };
        if (!plan_retry(announce, "Fetch", url, attempt, reason, transient, answer, options, backoff, pause,
                        error))
            return false;
        if (pause >= remaining_ms()) return past_deadline();
        if (updater.log && !retry_line.empty()) updater.log(retry_line);
        if (!pause_unless_cancelled(pause, options)) {
            error = "download failed: " + url_for_messages(url) + ": cancelled";
            return false;
        }
    }
}

}  // namespace

bool fetch_document(Updater& updater, const std::string& url, const DownloadOptions& options,
                    std::size_t max_bytes, bool missing_ok, FetchedDocument& document, std::string& error,
                    const DocumentValidators* if_unchanged) {
    std::string body;
    DocumentTarget target;
    target.restart = [&body](std::string&) {
        body.clear();
        return true;
    };
    target.take = [&body](const char* data, std::size_t size, std::string&) {
        body.append(data, size);
        return true;
    };
    if (!fetch_into(updater, url, options, max_bytes, missing_ok, target, if_unchanged, document, error))
        return false;
    document.text.swap(body);
    return true;
}

bool fetch_document_to_file(Updater& updater, const std::string& url, const DownloadOptions& options,
                            std::size_t max_bytes, const fs::path& path, FetchedDocument& document,
                            std::string& error, const DocumentValidators* if_unchanged) {
    struct Output {
        std::FILE* file = nullptr;
        bool close(std::string* reason, const fs::path& path) {
            if (!file) return true;
            const bool closed = std::fclose(file) == 0;
            file = nullptr;
            if (!closed && reason)
                *reason = "cannot write " + path_text(path) + " (" + last_error_text() + ")";
            return closed;
        }
    } out;
    DocumentTarget target;
    target.restart = [&](std::string& reason) {
        out.close(nullptr, path);
        out.file = open_file(path, "wb");
        if (!out.file) reason = "cannot write " + path_text(path) + " (" + last_error_text() + ")";
        return out.file != nullptr;
    };
    target.take = [&](const char* data, std::size_t size, std::string& reason) {
        if (std::fwrite(data, 1, size, out.file) == size) return true;
        reason = "cannot write " + path_text(path) + " (" + last_error_text() + ")";
        return false;
    };
    std::string reason;
    bool ok = fetch_into(updater, url, options, max_bytes, false, target, if_unchanged, document, error);
    if (!out.close(&reason, path) && ok) {
        error = reason;
        ok = false;
    }
    if (!ok) remove_quietly(path);
    return ok;
}

}  // namespace updater
