// The C# binding (capi/csharp/KovrelUpdate.cs) against the native shared
// library under Mono, with the jobs of tests/capi/capi_table_test.c: bad
// input through the binding, a check, a refused key, two updates of one
// installation at once (busy, then cancelled), a Dispose while a job runs,
// and an update polled to its end, whose helper finishes after this exits.
//
//   mono KovrelUpdateTest.exe <manifest URL> <trusted key> <untrusted key> <work dir>
// run by tests/capi/run_consumer.py, which lays out the installations.
using System;
using System.IO;
using System.Threading;
using Kovrel.Update;

static class KovrelUpdateTest {
    static int failures;

    static void Check(bool condition, string what) {
        if (condition) return;
        ++failures;
        Console.WriteLine("FAILED: " + what);
    }

    static Code ThrownCode(Action call) {
        try {
            call();
        } catch (UpdateException e) {
            Check(e.Message.Length > 0, "an exception without a message");
            return e.Code;
        }
        return Code.Ok;
    }

    static string url, trusted, untrusted, work;

    static UpdateJob Started(JobKind kind, string install, string key, ulong maxRate = 0) {
        var options = new JobOptions();
        options.MaxRate = maxRate;
        UpdateJob job = UpdateJob.Create(kind, url, Path.Combine(work, install), options);
        job.AddTrustedKey(key);
        job.Start();
        return job;
    }

    static Code WaitEnd(UpdateJob job) {
        for (int i = 0; i < 1200; ++i) {
            Code code = job.Wait(100);
            if (code != Code.Running) return code;
        }
        return Code.Running;
    }

    static bool WaitDownloading(UpdateJob job) {
        for (int i = 0; i < 600; ++i) {
            Progress p = job.Poll();
            if (p.Phase == Phase.Downloading && p.BytesDone > 0) return true;
            if (job.Wait(50) != Code.Running) return false;
        }
        return false;
    }

    static void BadInput() {
        Check(UpdateJob.AbiVersion == 1, "ABI version " + UpdateJob.AbiVersion);
        Check(ThrownCode(() => UpdateJob.Create(JobKind.Check, null, "x").Dispose()) == Code.BadArgument,
              "a null manifest");
        Check(ThrownCode(() => UpdateJob.Create(JobKind.Check, "http://127.0.0.1:1/m.json", "").Dispose()) ==
                  Code.BadArgument,
              "an empty installation");
        Check(ThrownCode(() => UpdateJob.Create((JobKind)9, "http://127.0.0.1:1/m.json", "x").Dispose()) ==
                  Code.BadArgument,
              "an unknown kind");
        using (UpdateJob job = UpdateJob.Create(JobKind.Check, "http://127.0.0.1:1/m.json", "never-made")) {
            Check(job.Cancel() == Code.NotStarted, "cancel before start");
            Check(job.Wait(0) == Code.NotStarted, "wait before start");
            Check(ThrownCode(() => job.Result()) == Code.NotStarted, "result before start");
            Check(job.Poll().Phase == Phase.Starting, "poll before start");
        }
        // Three scripts in a path survive the trip as UTF-8.
        using (UpdateJob job = UpdateJob.Create(JobKind.Check, "http://127.0.0.1:1/m.json",
                                                "spiel-\u00fc-\u6e38\u620f-\U0001F3AE")) {
        }
    }

    static void CheckJob() {
        int lines = 0, progress = 0;
        bool signedLine = false;
        var options = new JobOptions();
        using (UpdateJob job = UpdateJob.Create(JobKind.Check, url, Path.Combine(work, "check"), options)) {
            job.OnLine = (kind, text) => {
                Interlocked.Increment(ref lines);
                if (kind == LineKind.Info && text.Contains("manifest signed by trusted key")) signedLine = true;
            };
            job.OnProgress = p => Interlocked.Increment(ref progress);
            job.AddTrustedKey(trusted);
            job.Start();
            Check(WaitEnd(job) == Code.Ok, "check: " + job.Text(TextKind.Message));
            Result r = job.Result();
            Check(r.UpdateAvailable == 1 && r.InstalledBuild == 7 && r.OfferedBuild == 8 && r.SignedManifest == 1 &&
                      r.BytesToFetch > 0,
                  "check: available " + r.UpdateAvailable + " installed " + r.InstalledBuild + " offered " +
                      r.OfferedBuild);
            Check(signedLine, "check: no line on the trusted key (" + lines + " lines)");
            Check(job.Text(TextKind.Signer).Length > 0, "check: no signer");
            Check(job.Cancel() == Code.Ended, "cancel after the end");
            Check(ThrownCode(() => job.Start()) == Code.Ended, "start after the end");
        }
    }

    static void Refused() {
        using (UpdateJob job = Started(JobKind.Update, "refused", untrusted)) {
            Check(WaitEnd(job) == Code.Refused, "untrusted key: " + job.Text(TextKind.Message));
        }
    }

    static void BusyAndCancel() {
        using (UpdateJob first = Started(JobKind.Update, "busy", trusted, 64 * 1024)) {
            Check(WaitDownloading(first), "the first job never downloaded: " + first.Wait(0));
            using (UpdateJob second = Started(JobKind.Update, "busy", trusted)) {
                Check(WaitEnd(second) == Code.Busy, "second job: " + second.Text(TextKind.Message));
            }
            Check(first.Cancel() == Code.Ok, "cancel");
            Check(WaitEnd(first) == Code.Cancelled, "cancelled job: " + first.Text(TextKind.Message));
        }
    }

    static void DisposeWhileRunning() {
        UpdateJob job = Started(JobKind.Update, "destroy", trusted, 64 * 1024);
        Check(WaitDownloading(job), "never downloaded");
        job.Dispose();  // cancels and joins
    }

    static void Update() {
        int callbacks = 0;
        ulong most = 0;
        int polls = 0;
        using (UpdateJob job = UpdateJob.Create(JobKind.Update, url, Path.Combine(work, "update"))) {
            int mainThread = Thread.CurrentThread.ManagedThreadId;
            bool otherThread = false;
            job.OnProgress = p => {
                Interlocked.Increment(ref callbacks);
                if (Thread.CurrentThread.ManagedThreadId != mainThread) otherThread = true;
            };
            job.AddTrustedKey(trusted);
            job.Start();
            Code code;
            while ((code = job.Wait(5)) == Code.Running) {
                Progress p = job.Poll();
                if (p.BytesDone > most) most = p.BytesDone;
                ++polls;
            }
            Check(code == Code.Ok, "update: " + code + " " + job.Text(TextKind.Message));
            Result r = job.Result();
            Check(r.BytesFetched > 0 && r.SignedManifest == 1, "update fetched " + r.BytesFetched);
            Check(callbacks > 0 && otherThread, "progress callbacks " + callbacks + ", on another thread " + otherThread);
            Console.WriteLine("update: " + polls + " polls, " + callbacks + " progress callbacks, " + r.BytesFetched +
                              " bytes fetched");
        }
    }

    static int Main(string[] args) {
        BadInput();
        if (args.Length == 4) {
            url = args[0];
            trusted = args[1];
            untrusted = args[2];
            work = args[3];
            CheckJob();
            Refused();
            BusyAndCancel();
            DisposeWhileRunning();
            Update();
        }
        Console.WriteLine(failures == 0 ? "all passed" : failures + " failed");
        return failures == 0 ? 0 : 1;
    }
}
