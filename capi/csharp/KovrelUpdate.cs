// The C# binding of kovrel_update.h in one file, for a Unity game (Mono or
// IL2CPP) or any .NET program: P/Invoke of the C functions, UTF-8 marshalled
// by hand both ways, and callbacks that are static methods marked
// [MonoPInvokeCallback] (IL2CPP can call no instance delegate from native
// code), which find their job through a GCHandle passed as the context.
//
//   using (var job = UpdateJob.Create(JobKind.Update, manifestUrl, installDir)) {
//       job.AddTrustedKey(pathOfStudioPub);
//       job.Start();
//       while (job.Wait(0) == Code.Running) { var p = job.Poll(); /* draw p each frame */ }
//       var result = job.Result();
//   }
//
// The callbacks (OnProgress, OnLine) run on the library's job thread, never
// on Unity's main thread: touch no Unity object there; poll from Update()
// instead, or queue what they bring.
using System;
using System.Runtime.InteropServices;
using System.Text;

namespace Kovrel.Update {

public enum Code {
    Ok = 0,
    Failed = 1,
    BadArgument = 2,
    Refused = 3,
    Network = 4,
    DiskFull = 5,
    Busy = 6,
    Cancelled = 7,
    Damaged = 8,
    BufferTooSmall = 100,
    Running = 101,
    NotStarted = 102,
    Ended = 103,
    TooNew = 104,
}

public enum JobKind { Check = 0, Update = 1, Verify = 2, Repair = 3 }

public enum Phase {
    Starting = 0,
    FetchingManifest = 1,
    Checking = 2,
    Scanning = 3,
    Downloading = 4,
    Staging = 5,
    Launching = 6,
    Done = 7,
}

public enum LineKind { Log = 0, Info = 1, Warning = 2, Route = 3, Finding = 4 }

public enum TextKind {
    Message = 0,
    PatchNotes = 1,
    Route = 2,
    RouteWhy = 3,
    Signer = 4,
    PlanFile = 5,
    HelperExe = 6,
    HelperCommandLine = 7,
    ProgressName = 8,
}

[Flags]
public enum JobFlags : uint {
    None = 0,
    AllowUnsigned = 0x1,  // never silent: the job reports a warning line
    AllowDowngrade = 0x2,
    FullVerify = 0x4,
    NoLaunch = 0x8,
}

[StructLayout(LayoutKind.Sequential)]
public struct Progress {
    public uint Size;
    public Phase Phase;
    public ulong BytesDone;
    public ulong BytesTotal;
    public ulong FilesDone;
    public ulong FilesTotal;
    public ulong BytesPerSecond;
}

[StructLayout(LayoutKind.Sequential)]
public struct Result {
    public uint Size;
    public Code Code;
    public int InstalledBuild;
    public int OfferedBuild;
    public int UpdateAvailable;
    public int UpToDate;
    public int SignedManifest;
    public int Reserved;
    public ulong BytesToFetch;
    public ulong BytesFetched;
    public ulong FilesChecked;
    public ulong FilesMissing;
    public ulong FilesDamaged;
}

// What a job is asked to do; texts are UTF-8 on the way down.
public sealed class JobOptions {
    public JobFlags Flags = JobFlags.None;
    public ulong MaxRate;        // bytes per second; 0: no limit
    public string DownloadsDir;  // local manifest form only; null: beside the manifest
    public string RestartExe;    // the game to start after the apply; null: none
    public string Platform;      // null: "win32"
    public string Helper;        // null: the installation's or the update's
    public string CaFile;        // null: the system's store
}

// A failure of the interface itself (a bad argument, a state the call does
// not fit), with the library's code and message. A job's own end is a
// Code in its Result, not an exception.
public sealed class UpdateException : Exception {
    public readonly Code Code;
    public UpdateException(Code code, string message) : base(code + ": " + message) { Code = code; }
}

// Marks a static method that native code calls, as IL2CPP wants it; matched
// by name, so this one serves outside Unity too.
[AttributeUsage(AttributeTargets.Method)]
public sealed class MonoPInvokeCallbackAttribute : Attribute {
    public MonoPInvokeCallbackAttribute(Type type) { }
}

internal static class Native {
    const string Library = "kovrel_update";  // kovrel_update.dll, libkovrel_update.so

    [StructLayout(LayoutKind.Sequential)]
    internal struct Config {
        public uint size;
        public int kind;
        public uint flags;
        public uint reserved;
        public ulong max_rate;
        public IntPtr manifest;
        public IntPtr install_dir;
        public IntPtr downloads_dir;
        public IntPtr restart_exe;
        public IntPtr platform;
        public IntPtr helper;
        public IntPtr ca_file;
        public IntPtr progress_callback;
        public IntPtr line_callback;
        public IntPtr callback_context;
    }

    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    internal delegate void ProgressFn(IntPtr context, ref Progress progress);
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    internal delegate void LineFn(IntPtr context, int kind, IntPtr text);

    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    internal static extern int kovrel_update_abi_version();
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    internal static extern Code kovrel_update_last_message(byte[] buffer, UIntPtr size, out UIntPtr needed);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    internal static extern Code kovrel_update_job_create(ref Config config, out IntPtr job);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    internal static extern Code kovrel_update_job_add_trusted_key(IntPtr job, byte[] keyFile);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    internal static extern Code kovrel_update_job_start(IntPtr job);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    internal static extern Code kovrel_update_job_cancel(IntPtr job);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    internal static extern Code kovrel_update_job_poll(IntPtr job, ref Progress progress);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    internal static extern Code kovrel_update_job_wait(IntPtr job, uint timeoutMs);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    internal static extern Code kovrel_update_job_result(IntPtr job, ref Result result);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    internal static extern Code kovrel_update_job_text(IntPtr job, int which, byte[] buffer, UIntPtr size,
                                                       out UIntPtr needed);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    internal static extern void kovrel_update_job_destroy(IntPtr job);

    internal static readonly UTF8Encoding Utf8 = new UTF8Encoding(false, true);  // a lone surrogate throws

    internal static byte[] Bytes(string text) {
        if (text == null) return null;
        byte[] encoded = Utf8.GetBytes(text);
        Array.Resize(ref encoded, encoded.Length + 1);  // the NUL
        return encoded;
    }

    internal static string Text(byte[] buffer, int length) {
        return Utf8.GetString(buffer, 0, Math.Max(length - 1, 0));
    }

    internal static string LastMessage() {
        UIntPtr needed;
        byte[] buffer = new byte[256];
        if (kovrel_update_last_message(buffer, (UIntPtr)buffer.Length, out needed) == Code.BufferTooSmall) {
            buffer = new byte[(int)needed];
            kovrel_update_last_message(buffer, (UIntPtr)buffer.Length, out needed);
        }
        return Text(buffer, (int)needed);
    }

    internal static void Check(Code code) {
        if (code != Code.Ok) throw new UpdateException(code, LastMessage());
    }
}

public sealed class UpdateJob : IDisposable {
    IntPtr job;
    GCHandle self;

    // On the library's job thread: see the opening comment.
    public Action<Progress> OnProgress;
    public Action<LineKind, string> OnLine;

    public static int AbiVersion { get { return Native.kovrel_update_abi_version(); } }

    // Static, kept for the process's life: native code holds their pointers.
    static readonly Native.ProgressFn progressFn = ProgressThunk;
    static readonly Native.LineFn lineFn = LineThunk;

    [MonoPInvokeCallback(typeof(Native.ProgressFn))]
    static void ProgressThunk(IntPtr context, ref Progress progress) {
        try {
            var owner = (UpdateJob)GCHandle.FromIntPtr(context).Target;
            Action<Progress> handler = owner.OnProgress;
            if (handler != null) handler(progress);
        } catch (Exception) {
            // Nothing may unwind into native code.
        }
    }

    [MonoPInvokeCallback(typeof(Native.LineFn))]
    static void LineThunk(IntPtr context, int kind, IntPtr text) {
        try {
            var owner = (UpdateJob)GCHandle.FromIntPtr(context).Target;
            Action<LineKind, string> handler = owner.OnLine;
            if (handler == null) return;
            int length = 0;
            while (Marshal.ReadByte(text, length) != 0) ++length;
            byte[] bytes = new byte[length];
            Marshal.Copy(text, bytes, 0, length);
            handler((LineKind)kind, Encoding.UTF8.GetString(bytes));
        } catch (Exception) {
        }
    }

    UpdateJob() { }

    public static UpdateJob Create(JobKind kind, string manifest, string installDir, JobOptions options = null) {
        if (options == null) options = new JobOptions();
        var made = new UpdateJob();
        made.self = GCHandle.Alloc(made);
        var strings = new IntPtr[7];
        try {
            var config = new Native.Config();
            config.size = (uint)Marshal.SizeOf(typeof(Native.Config));
            config.kind = (int)kind;
            config.flags = (uint)options.Flags;
            config.max_rate = options.MaxRate;
            config.manifest = strings[0] = Unmanaged(manifest);
            config.install_dir = strings[1] = Unmanaged(installDir);
            config.downloads_dir = strings[2] = Unmanaged(options.DownloadsDir);
            config.restart_exe = strings[3] = Unmanaged(options.RestartExe);
            config.platform = strings[4] = Unmanaged(options.Platform);
            config.helper = strings[5] = Unmanaged(options.Helper);
            config.ca_file = strings[6] = Unmanaged(options.CaFile);
            config.progress_callback = Marshal.GetFunctionPointerForDelegate(progressFn);
            config.line_callback = Marshal.GetFunctionPointerForDelegate(lineFn);
            config.callback_context = GCHandle.ToIntPtr(made.self);
            // The library copies the configuration: the strings go right after.
            Native.Check(Native.kovrel_update_job_create(ref config, out made.job));
            return made;
        } catch {
            made.Dispose();
            throw;
        } finally {
            foreach (IntPtr s in strings)
                if (s != IntPtr.Zero) Marshal.FreeHGlobal(s);
        }
    }

    static IntPtr Unmanaged(string text) {
        byte[] bytes = Native.Bytes(text);
        if (bytes == null) return IntPtr.Zero;
        IntPtr memory = Marshal.AllocHGlobal(bytes.Length);
        Marshal.Copy(bytes, 0, memory, bytes.Length);
        return memory;
    }

    IntPtr Handle {
        get {
            if (job == IntPtr.Zero) throw new ObjectDisposedException("UpdateJob");
            return job;
        }
    }

    public void AddTrustedKey(string keyFile) {
        if (keyFile == null) throw new ArgumentNullException("keyFile");
        Native.Check(Native.kovrel_update_job_add_trusted_key(Handle, Native.Bytes(keyFile)));
    }

    public void Start() { Native.Check(Native.kovrel_update_job_start(Handle)); }

    // Code.Ok when asked; Code.NotStarted or Code.Ended when there was nothing to stop.
    public Code Cancel() { return Native.kovrel_update_job_cancel(Handle); }

    public Progress Poll() {
        var progress = new Progress();
        progress.Size = (uint)Marshal.SizeOf(typeof(Progress));
        Native.Check(Native.kovrel_update_job_poll(Handle, ref progress));
        return progress;
    }

    // The job's code once it has ended, else Code.Running (or Code.NotStarted).
    public Code Wait(uint timeoutMs) { return Native.kovrel_update_job_wait(Handle, timeoutMs); }

    public Result Result() {
        var result = new Result();
        result.Size = (uint)Marshal.SizeOf(typeof(Result));
        Native.Check(Native.kovrel_update_job_result(Handle, ref result));
        return result;
    }

    public string Text(TextKind which) {
        UIntPtr needed;
        byte[] buffer = new byte[256];
        Code code = Native.kovrel_update_job_text(Handle, (int)which, buffer, (UIntPtr)buffer.Length, out needed);
        if (code == Code.BufferTooSmall) {
            buffer = new byte[(int)needed];
            code = Native.kovrel_update_job_text(Handle, (int)which, buffer, (UIntPtr)buffer.Length, out needed);
        }
        Native.Check(code);
        return Native.Text(buffer, (int)needed);
    }

    // Cancels and joins a running job, then frees it. Required: the handle
    // the callbacks find the job by keeps it from the collector until then.
    public void Dispose() {
        if (job != IntPtr.Zero) {
            Native.kovrel_update_job_destroy(job);
            job = IntPtr.Zero;
        }
        if (self.IsAllocated) self.Free();
    }
}

}  // namespace Kovrel.Update
