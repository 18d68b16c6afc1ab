/* Public interface of the QV multi-source library (libqv_linux_aarch64.so and
 * libqv_linux_aarch64_cdecl.so). Plain C; safe to include from C++.
 *
 * Texts cross the interface as zero-terminated byte strings. Caller buffers are 1024 bytes
 * (QV_TEXT_BUFFER_SIZE) unless a function says otherwise. Functions that return a text return a
 * pointer to one library-wide buffer that the next such call of any thread overwrites. */
#ifndef QV_MULTISOURCE_H
#define QV_MULTISOURCE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QV_TEXT_BUFFER_SIZE 1024

/* Result codes of the exported functions. */
enum {
  QV_Result_Failed = 0,
  QV_Result_Ok = 1,
  QV_Result_WriteError = 3,
  QV_Result_ServerDown = 4,
  QV_Result_BufferTooSmall = 6,
  QV_Result_NotConnected = 7,
  QV_Result_BufferOverflow = 8,
  QV_Result_HardwareFault = 9,
  QV_Result_SourceNotFound = 10,
  QV_Result_CmdIgnored = 11,
  QV_Result_NotSupported = 12,
  QV_Result_Reconnected = 13,
  QV_Result_Recovered = 14,
  QV_Result_Exception = 15
};

/* Sources and options */
int32_t CreateMultiSource(void);
/* The global receive event is an eventfd that the application creates and polls:
 *
 *   int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
 *   Multi_ConfigGlobalReceiveEvent(&fd, 1);
 *
 * `event` is the address of the descriptor (a QV_ReceiveEventFd); the library keeps a duplicate
 * of it, so the application may close its own descriptor at any time. Every source created
 * afterwards (not those that exist already, source 0 among them) adds to the eventfd's counter
 * whenever report data arrives: poll the descriptor for reading, read it to reset it, then fetch.
 * With resetEventWhenEmpty set, the sources' internal waits count the event as not set once
 * their receive buffer is empty. A null pointer (or a descriptor that is not an eventfd, which
 * is logged) gives later sources no global event. */
typedef int QV_ReceiveEventFd;
void Multi_ConfigGlobalReceiveEvent(void* event, uint8_t resetEventWhenEmpty);
void Multi_Option(int32_t option);

/* The local host name and its IPv4 addresses (comma-separated); three buffers of 80 bytes. */
int32_t Multi_GetHostAndIPs(char* host, char* ips, char* error);
/* Lists the attached instruments into buffer (1024 bytes or null) as names joined with ",":
 * mask bit 0 serial ports, bit 1 USB instruments, bit 2 CAN (not supported), bit 3 UYD network
 * instruments. Returns the error bits of the kinds asked for (0: all enumerated). */
int32_t Multi_EnumerateDevices(char* buffer, int32_t mask);
/* The last enumeration's error text, or null when it had none. */
const char* Multi_GetEnumerateDevicesErrorMsg(void);

/* Connections. The connection buffer holds the connection string on entry and, on failure, the
 * error text on return. blocking and tools are taken as Booleans (low byte). */
int32_t Multi_OpenConnectionEx(int32_t id, char* connection, int32_t blocking, int32_t tools);
int32_t Multi_OpenConnection(int32_t id, char* connection, int32_t blocking);
int32_t Multi_OpenConnectionTool(int32_t id, char* connection, int32_t blocking);
int32_t Multi_SetServerIPforPeer(int32_t id, char* ip);
void Multi_CloseConnection(int32_t id);

/* Reports. The text buffer is 1024 bytes; the record is the 512-byte report record whose byte 1
 * carries the call's result code. */
#define QV_REPORT_RECORD_SIZE 512
int32_t Multi_GetReport(int32_t id, char* buffer);
int32_t Multi_GetReportEx(int32_t id, char* buffer, int64_t* time);
int32_t Multi_GetReportStruct(int32_t id, void* record);
int32_t Multi_GetToolsData(int32_t id, char* buffer);
int32_t Multi_SetSend7016(int32_t id, int32_t value);

/* Recordings: report lines (replayable as a connection) and the raw byte stream. */
int32_t Multi_StartSaveReportData(int32_t id, const char* name);
int32_t Multi_StopSaveReportData(int32_t id);
int32_t Multi_StartSaveBinaryData(int32_t id, const char* name);
int32_t Multi_StopSaveBinaryData(int32_t id);

/* Logs and paths. The text functions return the result buffer, or a null pointer for an empty text. */
const char* Multi_Debug(int32_t id, uint8_t enable, const char* name);
const char* Multi_Debug_ErrorOnly(int32_t id, uint8_t enable, const char* name);
const char* Multi_DebugStream(int32_t id, uint8_t enable, const char* name, uint8_t errorOnly);
const char* Multi_DebugGetFilename(int32_t id);
int32_t Multi_DebugFlags(int32_t id, uint8_t reportLog, uint8_t lowLevelLog);
/* type: 0 unlimited, 1 overwrite, 2 a new file at each limit; another type is refused (0). */
int32_t Multi_DebugLogLimit(int32_t id, uint8_t type, int32_t size);
void Multi_DebugDefault(const char* text);
const char* Multi_GetOutputPath(int32_t id);
const char* Multi_SetOutputPath(int32_t id, const char* path);

/* Formats */
int32_t Multi_SetDecimalSeparator(int32_t id, char separator);
int32_t Multi_SetHTB(int32_t id, int32_t value);

/* Device information */
int32_t Multi_GetBufferAmount(int32_t id);
int32_t Multi_GetTransmitBufferAmount(int32_t id);
uint8_t Multi_GetUserID(int32_t id);
int32_t Multi_IsFileDevice(int32_t id);
int32_t Multi_IsSerialDevice(int32_t id);
void* Multi_GetActualDevice(int32_t id);
int32_t Multi_GetHardFeature(int32_t id);
int32_t Multi_HasFRam(int32_t id);
int32_t Multi_GetFirmwareVersion(int32_t id);
int32_t Multi_GetSerialNumber(int32_t id);
int32_t Multi_GetDeviceStartState(int32_t id);
const char* Multi_GetDLLVersion(void);

/* Commands. The command buffer holds `length` (1..127) binary bytes on entry and, when the result
 * is not QV_Result_Ok, the error text on return. */
int32_t Multi_SendCommand(int32_t id, char* command, int32_t length);
int32_t Multi_SetCommandLimit(int32_t id, int32_t limit); /* 0: no limit; a negative limit is refused (0) */
int32_t Multi_GetPendingCmdsCount(int32_t id);
int32_t Multi_RemoteLogin(int32_t id, int32_t value, char* text);
int32_t Multi_RequestConnectedUser(int32_t id);
int32_t Multi_ResetDevice(int32_t id);

/* Calibration data of the instrument: HTB calibration text, and the LPW table (read back as
 * 0x7902 reports, written as text). 10 without a connection, 12 where the instrument's known
 * firmware has none; before the version is known the call is queued, and a fetch names the
 * refusal once the version shows it. */
int32_t Multi_SetHTBCalibrationData(int32_t id, const char* text);
int32_t Multi_ReadLPWData(int32_t id);
int32_t Multi_SetLPWData(int32_t id, const char* text);

/* Calibration factor of a source (1000 at creation); a factor <= 0 is refused with QV_Result_Failed. */
int32_t Multi_GetCalibFactorFloatToInt(int32_t id);
int32_t Multi_SetCalibFactorFloatToInt(int32_t id, int32_t factor);

/* Archive of a source's TCP report server: on or off, and the root of its store (used by the
 * next server start; refused with the error text in the buffer while a store is in use). */
int32_t Multi_EnableArchive(int32_t id, uint8_t enable);
int32_t Multi_SetupArchive(int32_t id, char* path);

/* TCP report server of a source: serves the source's report lines, log records and archive
 * hours to receivers of other instances. port: in 0 = any free port, out the bound port. */
int32_t Multi_StartTcpServer(int32_t id, uint16_t* port);
int32_t Multi_StopTcpServer(int32_t id);
const char* Multi_GetTcpServerError(int32_t id);
/* Log records of log type 0..7 for the receivers of that log mode; time: days since
 * 1899-12-30 UTC, NaN for none. Saved records are sent once to every receiver that connects later. */
void Multi_TcpReportLogTime(int32_t id, const char* data, int32_t logType, double time);
void Multi_TcpReportLog(int32_t id, const char* data, int32_t logType);
void Multi_TcpSaveLogData(int32_t id, const char* data, int32_t logType, int32_t code, int32_t subCode);
void Multi_TcpClearLogData(int32_t id, int32_t logType, int32_t code, int32_t subCode);
/* Handler of the texts that receivers send with APPDATA, called on a thread of the server.
 * answer holds 1024 bytes; it is read up to its first zero byte and the first line break, and
 * sent back as the receiver's answer. A zero result lets the library queue the text as well:
 * queued texts are delivered by the next report fetch as "7F40; <text>" (message 0x7F40).
 * A null callback restores that default. QV_Result_ServerDown before the server was started.
 * Once Multi_SetTcpAppDataCallback has returned, the handler it replaced is not running and is
 * never called again; once Multi_StopTcpServer (or a Multi_StartTcpServer that moves the
 * server to another port) has returned, the handler is not running and is called again only
 * after a new start. Both wait for the handler's running calls, which may call the library
 * meanwhile but must not wait for the thread that waits for them. Called from inside the
 * handler they return at once, and the handler is not called again after they return. */
typedef int32_t (*QV_TcpAppDataCallback)(void* data, const char* text, char* answer);
int32_t Multi_SetTcpAppDataCallback(int32_t id, QV_TcpAppDataCallback callback, void* data);

/* TCP log client of a source: receives the log records of another instance's TCP report
 * server. address: "<IPv4>:<port>" in, the error text out (written only when the result is
 * not QV_Result_Ok). mode: the log's name ("PHASELOG" ... "USERLOG2"); logType 0..7 names it
 * by number. utcFormat, zraFormat: patterns of the time prefixes of each line, or null for
 * none. Lines are kept (10000 at most) until taken with Multi_GetTcpLog, which returns
 * QV_Result_BufferOverflow with the next line once lines were dropped. */
int32_t Multi_OpenTcpLog(int32_t id, char* address, const char* mode);
int32_t Multi_OpenTcpLogTime(int32_t id, char* address, const char* mode, const char* utcFormat);
int32_t Multi_OpenTcpLogType(int32_t id, char* address, int32_t logType, const char* utcFormat);
int32_t Multi_OpenTcpLogTypeZra(int32_t id, char* address, int32_t logType, const char* utcFormat,
                                const char* zraFormat);
void Multi_CloseTcpLog(int32_t id);
int32_t Multi_GetTcpLog(int32_t id, char* buffer);
/* Application data to the server of the source's TCP log client, else of its "TCP:" source;
 * text: 1024 bytes, the text in and the server's answer (or an error text) out. */
int32_t Multi_TcpAppData(int32_t id, char* text);

/* Simulator ("DemoData"): process-wide switches for the MGT (0x7100) and HTB (0x7900) reports,
 * both on after loading; and the calibration table of the simulated instrument memory, a
 * 1168-byte LPW settings record (a null pointer is ignored). */
void Multi_ConfigSimulator(uint8_t generateMGT, uint8_t generateHTB);
int32_t Multi_ConfigSimulatorChannel(int32_t id, int32_t channel, double base, double stdDev);
void Multi_SimulatorLPW(const void* settings);

#ifdef __cplusplus
}
#endif

#endif /* QV_MULTISOURCE_H */
