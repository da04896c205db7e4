/*
 * Logging host wrapper: InitQM47TRXDLL / StepQM47TRXDLL / TerminateQM47TRXDLL.
 *
 * The wrapper drives one controller instance through InitQM47TRX / StepQM47TRX /
 * TerminateQM47TRX and records, for the first simulated second, every input and output
 * vector in "QM47TRXDLLinput.txt" and "QM47TRXDLLoutput.txt" in the current directory.
 * While the host's time is below 1 s it also watches the host's 100-byte parameter block
 * and prints a notice on standard output when the block has changed since the last call.
 *
 * Line formats (both logs are buffered text streams, written out when they are closed):
 *   input log:  time "%.8f,  " then inputCount elements "%.8e," then "\n"
 *   output log: time "%.8f,"   then outputCount elements "%.8e," then "\n"
 * Scientific fields always carry a signed three-digit exponent (1.00000000e+000),
 * whatever the C library prints by default; the mantissa digits are left untouched, and
 * "nan"/"inf" fields are written as the C library formats them.
 *
 * Failure handling (diagnostics go to standard error, so that standard output carries
 * only the controller's own console texts and the parameter-change notice):
 *   - The wrapper record cannot be allocated: a null handle is stored for the host, no
 *     controller instance is created, no log file is touched, a message is printed and
 *     the result is 1, as for a failed instance creation. StepQM47TRXDLL with a null
 *     handle returns 0 and does nothing; TerminateQM47TRXDLL with a null handle behaves
 *     like TerminateQM47TRX with a null handle (prints its message, returns 0).
 *   - A log file cannot be created (for example a directory of that name is in the way):
 *     a message naming the file and the reason is printed, that log stays closed and
 *     receives nothing, the other log is written as usual, and the controller runs
 *     normally; the result is the controller's own (0 on success).
 *   - A log file could not be written completely (for example the disk is full): reported
 *     with a message naming the file in the call in which the stream first reports the
 *     error (a stream writes its buffer out when it is full, so this may be some calls
 *     after the write that failed, and at the latest when the log is closed at
 *     termination), once per log; stepping and termination complete normally and return
 *     what they would have returned.
 *   - A null input or output array passed to InitQM47TRXDLL: its first log line holds
 *     only the time, as for a count of 0 (the plain InitQM47TRX does not read the arrays).
 *   - A second logging instance while another one is alive writes the same two files:
 *     its creation says so once on standard error (the files are truncated and then
 *     written by both instances, as the fixed names imply).
 *   - A wrapped instance whose controller could not be created (result 1) keeps its log
 *     files; should the host step it anyway, the controller step is skipped.
 */
#include "qm47trx/qm47trx.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

struct LoggedInstance {
    QM47Ctrl *inner;                                    // wrapped controller, null if creation failed
    std::FILE *inputLog;                                // "QM47TRXDLLinput.txt", null if not open
    std::FILE *outputLog;                               // "QM47TRXDLLoutput.txt", null if not open
    unsigned char parameterCopy[QM47TRX_PARAMETER_BYTES]; // parameter block as last copied
    int32_t inputCount;                                 // input elements per log line
    int32_t outputCount;                                // output elements per log line
    bool inputLogErrorReported;                         // a write error of inputLog was reported
    bool outputLogErrorReported;                        // a write error of outputLog was reported
};

namespace {

const char kInputLogName[] = "QM47TRXDLLinput.txt";
const char kOutputLogName[] = "QM47TRXDLLoutput.txt";

// Logging instances created and not yet terminated in this process.
std::atomic<int> gLiveLoggedInstances{0};

// "存储区错误!" (storage area error!) in the GBK code page, then a line feed.
const unsigned char kParameterNotice[12] = {0xB4, 0xE6, 0xB4, 0xA2, 0xC7, 0xF8,
                                            0xB4, 0xED, 0xCE, 0xF3, 0x21, 0x0A};

// Large enough for any "%.8e" value ("-1.79769313e+308" is 16 characters) with a
// padded exponent and the trailing comma.
constexpr std::size_t kFieldBufferSize = 40;

// Formats `value` as "%.8e," into `buffer` with the exponent widened to a sign and at
// least three digits. Returns the length written, or 0 if formatting failed.
std::size_t FormatScientificField(char *buffer, std::size_t size, double value) {
    int written = std::snprintf(buffer, size, "%.8e", value);
    if (written <= 0 || static_cast<std::size_t>(written) >= size) {
        return 0;
    }
    std::size_t length = static_cast<std::size_t>(written);

    // Only a finite value has an exponent: "e" followed by its sign. "nan" and "inf"
    // contain no 'e' and are left as formatted.
    char *exponent = std::strrchr(buffer, 'e');
    if (exponent != nullptr && (exponent[1] == '+' || exponent[1] == '-')) {
        char *digits = exponent + 2;
        std::size_t digitCount = std::strlen(digits);
        if (digitCount < 3) {
            std::size_t pad = 3 - digitCount;
            if (length + pad + 1 >= size) {
                return 0;
            }
            std::memmove(digits + pad, digits, digitCount + 1); // including the terminator
            std::memset(digits, '0', pad);
            length += pad;
        }
    }
    if (length + 1 >= size) {
        return 0;
    }
    buffer[length++] = ',';
    buffer[length] = '\0';
    return length;
}

// Writes one log line: the time with `timeFormat`, then `count` elements of `values`
// (none for a null array). A log that is not open receives nothing.
void WriteLogLine(std::FILE *log, const char *timeFormat, double time, const double *values,
                  int32_t count) {
    if (log == nullptr) {
        return;
    }
    if (values == nullptr) {
        count = 0;
    }
    std::fprintf(log, timeFormat, time);
    char field[kFieldBufferSize];
    for (int32_t i = 0; i < count; ++i) {
        std::size_t length = FormatScientificField(field, sizeof field, values[i]);
        std::fwrite(field, 1, length, log);
    }
    std::fputc('\n', log);
}

// Creates (or truncates) one log in text mode; reports and returns null if that fails.
std::FILE *CreateLog(const char *name) {
    std::FILE *log = std::fopen(name, "w");
    if (log == nullptr) {
        int error = errno;
        std::fprintf(stderr, "InitQM47TRXDLL: cannot create log file %s (%s); this log is off!\n",
                     name, std::strerror(error));
        std::fflush(stderr);
    }
    return log;
}

void ReportWriteError(const char *caller, const char *name) {
    std::fprintf(stderr, "%s: write error on log file %s; the log is incomplete!\n", caller, name);
    std::fflush(stderr);
}

// Reports, once per log, a write error that the log's stream has met so far.
void CheckLog(std::FILE *log, const char *name, bool &reported, const char *caller) {
    if (log != nullptr && !reported && std::ferror(log) != 0) {
        ReportWriteError(caller, name);
        reported = true;
    }
}

// Closes one log, writing out its buffer; reports a log that could not be written in
// full unless that was reported already.
void CloseLog(std::FILE *log, const char *name, bool reported) {
    if (log == nullptr) {
        return;
    }
    bool failed = std::ferror(log) != 0;
    if (std::fclose(log) != 0) {
        failed = true;
    }
    if (failed && !reported) {
        ReportWriteError("TerminateQM47TRXDLL", name);
    }
}

} // namespace

extern "C" QM47TRX_API int InitQM47TRXDLL(LoggedInstance **handle, qm47_word unused2, int inputCount,
                                          int outputCount, qm47_word unused5, double *inputs,
                                          double *outputs, qm47_word unused8, void *parameterBlock,
                                          double startTime, double unused11) {
    LoggedInstance *record = new (std::nothrow) LoggedInstance();
    *handle = record;
    if (record == nullptr) {
        std::fprintf(stderr,
                     "InitQM47TRXDLL: cannot allocate the logging record; no instance created!\n");
        std::fflush(stderr);
        return 1;
    }

    if (gLiveLoggedInstances.fetch_add(1) > 0) {
        std::fprintf(stderr,
                     "InitQM47TRXDLL: another logging instance is alive in this process; both write "
                     "the same log files %s and %s!\n",
                     kInputLogName, kOutputLogName);
        std::fflush(stderr);
    }

    QM47Ctrl *inner = nullptr;
    int result = InitQM47TRX(&inner, unused2, inputCount, outputCount, unused5, inputs, outputs,
                             unused8, parameterBlock, startTime, unused11);
    record->inner = inner;

    if (parameterBlock != nullptr) {
        std::memcpy(record->parameterCopy, parameterBlock, QM47TRX_PARAMETER_BYTES);
    }

    record->inputLog = CreateLog(kInputLogName);
    WriteLogLine(record->inputLog, "%.8f,  ", startTime, inputs, inputCount);
    record->outputLog = CreateLog(kOutputLogName);
    WriteLogLine(record->outputLog, "%.8f,", startTime, outputs, outputCount);
    CheckLog(record->inputLog, kInputLogName, record->inputLogErrorReported, "InitQM47TRXDLL");
    CheckLog(record->outputLog, kOutputLogName, record->outputLogErrorReported, "InitQM47TRXDLL");

    record->outputCount = outputCount;
    record->inputCount = inputCount;
    return result;
}

extern "C" QM47TRX_API int StepQM47TRXDLL(LoggedInstance *handle, qm47_word unused2, double *inputs,
                                          double *outputs, qm47_word unused5, void *parameterBlock,
                                          double time) {
    if (handle == nullptr) {
        return 0;
    }
    // Within the first simulated second; a time that is not a number is not.
    const bool logging = time < 1.0;

    if (logging && parameterBlock != nullptr &&
        std::memcmp(handle->parameterCopy, parameterBlock, QM47TRX_PARAMETER_BYTES) != 0) {
        std::printf("Tnow:%f,  ", time);
        std::fwrite(kParameterNotice, 1, sizeof kParameterNotice, stdout);
        std::fflush(stdout);
    }

    // StepQM47TRX itself runs nothing for a null inner handle (creation failed).
    const int result = StepQM47TRX(handle->inner, unused2, inputs, outputs, unused5, parameterBlock, time);

    // Logged after the step, so the output line shows the array as this call left it.
    if (logging) {
        if (parameterBlock != nullptr) {
            std::memcpy(handle->parameterCopy, parameterBlock, QM47TRX_PARAMETER_BYTES);
        }
        WriteLogLine(handle->inputLog, "%.8f,  ", time, inputs, handle->inputCount);
        WriteLogLine(handle->outputLog, "%.8f,", time, outputs, handle->outputCount);
        CheckLog(handle->inputLog, kInputLogName, handle->inputLogErrorReported, "StepQM47TRXDLL");
        CheckLog(handle->outputLog, kOutputLogName, handle->outputLogErrorReported, "StepQM47TRXDLL");
    }
    return result;
}

extern "C" QM47TRX_API int TerminateQM47TRXDLL(LoggedInstance *handle) {
    if (handle == nullptr) {
        return TerminateQM47TRX(nullptr);
    }
    int result = TerminateQM47TRX(handle->inner);
    CloseLog(handle->inputLog, kInputLogName, handle->inputLogErrorReported);
    CloseLog(handle->outputLog, kOutputLogName, handle->outputLogErrorReported);
    delete handle;
    gLiveLoggedInstances.fetch_sub(1);
    return result;
}
