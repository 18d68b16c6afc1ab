// A LAN instrument: one short TCP request per protocol step or command to the instrument's
// port 1024, and a TCP server of the device's own on which the instrument delivers its data
// (ColdFire CDC blocks or ESP records) after it accepted the log-on.
//
// Interrupts. Interrupt() (any thread) ends the waits and exchanges of every open, close and
// command that began before it (see TOperationScope): a command fails at once, an opening gives
// its granted log-on back with a short log-off and fails (a log-on whose answer had not come yet
// is remembered, and given back by a later opening once the instrument confirms it); a close
// begun after it logs off in full time.
//
// Threads. Open, close, writes and reads run on application threads; the data connection's
// handlers on the data server's connection thread; the hardware-feature and test requests on
// workers.
// Flags shared between them are atomic; texts are under FStateLock; the data connection
// pointer under FDataLock (with FDataChanged for the open's wait). The parsing state
// (FRemainingData, FLastCdcHeaderText, FDataLost) is under FParseLock, which a connection thread
// holds for a whole read pass: a connection that was replaced may still be inside one when the
// new one is accepted, and only the current connection's bytes are parsed.
//
// The class's code is in four files by role: QV_NetworkDevice.cpp the device (open, close, write,
// reads), QV_NetworkRequests.cpp the requests on the command port, QV_NetworkData.cpp the data
// connection with both stream parsers, QV_NetworkRecovery.cpp what happens when data stop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "devices/QV_BaseDevice.h"

namespace qv {

class TSocket;
class TTcpServer;
class TTcpConnection;
class TTCPThread;

// Creates and frees the process-wide list of missing log-offs: the places this process may still
// hold at an instrument without the instrument having confirmed them (a log-off that did not get
// through, a log-on whose answer was never read). The list dies with the process or the unload.
void InitializeNetworkUnit();
void FinalizeNetworkUnit();
// A copy of the list (tests and logs); of one instrument's entries.
std::vector<std::string> MissingLogOffs();
std::vector<std::string> MissingLogOffs(const std::string& device);
// entry as logged ("UserID=<n>Port=<hhhh>", 255 for a user not known); device = the
// instrument's IPv4 address (entries match only their own). One entry per place and per data
// port of an instrument: a later one replaces it.
void AddMissingLogOff(const std::string& entry, const std::string& device);
// Forgets the entries of a user place of an instrument: the place was logged off or granted anew.
void ForgetMissingLogOffs(uint8_t user, const std::string& device);
// Forgets all entries of an instrument (tests).
void ForgetMissingLogOffs(const std::string& device);
// An opening's log-on to that instrument was never answered, nothing has confirmed since whether
// the instrument granted it, and it has not been given up.
bool HasUnansweredLogOn(const std::string& device);
// The data port of this process's latest log-on to that instrument whose answer never came (given
// up or not), or of a client of it that the instrument called logged on already; 0: none.
uint16_t UnansweredLogOnPort(const std::string& device);

// Wakes the openings that wait for a log-off from their instrument to end (after an interrupt).
void WakeLogOffWaiters();

// One ping with a time-out; reply receives the ping's answer line.
using TPingFunction = std::function<bool(const std::string& ip, uint32_t timeoutMs, std::string& reply)>;

struct TLanRequest {
  std::string Bytes;
  std::string Text;  // for logs and error texts; never the login's secret bytes
};

class TQV_NetworkDevice : public TQV_BaseDevice {
 public:
  TQV_NetworkDevice(int loggerNo, int sourceId, TQV_Event* receiveEvent, bool resetEventWhenEmpty,
                    const std::string& ip, const std::string& hostName);
  ~TQV_NetworkDevice() override;

  std::string ToString() const override;
  std::string GetHostName() override { return FHostName; }
  std::string GetIPAddress() override { return FIPAddress; }
  std::string GetOwnAddressForUsers() const override { return GetServerAddress(); }
  int32_t GetSerialNumberValue() override;
  bool CheckDeviceClosed() override { return false; }
  bool ClosePort() override;
  bool OpenPort(std::string& errText) override;
  void DeviceRead(std::string& data, uint8_t count) override;
  bool DeviceWrite(const std::string& command) override;
  void ToolsRead(std::string& data, uint8_t count) override;
  bool ConfirmPeekedData(uint16_t count) override;
  void PeekData(std::string& data, uint32_t count) override;
  bool PeekChar(uint8_t& c) override;
  void Interrupt() override;
  // The request's own answer acknowledges a ColdFire memory access: after its pause the next
  // command goes out, held or direct alike, whether or not a report about the access came.
  int32_t GetDelayNextCmdMs() override;
  // The data thread notes the firmware of the version report it passes on; a ColdFire instrument,
  // which sends it only when asked, is asked once per connection (the version command). The wait
  // also covers the answer to the opening's own hardware-feature request (ESP), which holds
  // commands while it is awaited.
  bool LearnsFirmware() const override { return true; }
  bool AwaitFirmware(uint32_t ms) override;

  // ----- requests ----------------------------------------------------------------------------
  virtual TLanRequest BuildConnectRequest(const std::string& token);
  virtual TLanRequest BuildBlockRequest(int32_t value1, int32_t value2, bool flag);
  virtual TLanRequest BuildCmdRequest(const std::string& command);
  std::string GetRequestAddress() const;
  void SetServerIP(const std::string& ip);
  void SetServerIPforPeer(const std::string& ip);
  void SetServerPort(uint16_t port);
  uint16_t GetServerPort() const { return FServerPort.load(); }
  std::string GetServerAddress() const;
  bool StartData();
  bool StopData();
  bool TestDataConnected();
  bool SendServerCmd(const std::string& command);
  bool ReadHardFeature();
  std::string SocketError(int error, const std::string& message);

  bool CheckIP(const std::string& ip);
  void TestCloseDataConnection();

  // ----- recovery when data stop ---------------------------------------------------------------
  // True when data were expected and none came for more than 10 s (or a reset expired them)
  // and no bytes of the last read wait to be placed.
  bool ReceiveTimeExceeded();
  // One step of the recovery; runs on the reading thread. The result is the reopen's after a
  // reopen, else true.
  bool RecoverFromTCPError();
  // The one-day reconnect of ColdFire connections, at the end of every DeviceRead.
  void CheckReconnect();

  // ----- data server -------------------------------------------------------------------------
  bool StartServer();
  // logOffSent: the caller sent its log-off (answered or not); no second one goes out even when
  // the instrument has not closed the data connection yet.
  bool StopServer(bool logOffSent = false);
  bool IsServerActive() const;
  bool DataConnected() const;
  virtual void ServerExecute(const std::shared_ptr<TTcpConnection>& connection);
  virtual void ServerExecute_CDC(std::string& data);
  virtual void ServerExecute_ESP(std::string& data);
  void CheckPeer(const std::string& data);
  // One read's bytes, as the read loop hands them on: the carried-over tail first, then the
  // generation test and the parser. Runs on the connection thread (or a test's).
  void ProcessReceived(std::string data);
  size_t GetRemainingSize() const;

  // ----- for tests ---------------------------------------------------------------------------
  void SetPingFunction(TPingFunction ping) { FPing = std::move(ping); }
  // Answer time-outs: CONNECT (500 ms) and the other requests (10 s); the data connection's
  // wait after an accepted CONNECT (5 s) and the connect time-out of a request (3 s).
  // Atomic: a test may shorten them while a worker's exchange runs.
  std::atomic<uint32_t> ConnectAnswerMs{500};
  std::atomic<uint32_t> AnswerMs{10000};
  std::atomic<uint32_t> DataConnectionWaitMs{5000};
  std::atomic<uint32_t> RequestConnectMs{3000};
  // A remembered place the instrument leaves unconfirmed (no answer, or "repeat" to every test
  // request about it) for this long since the first such request is given up (30 s).
  std::atomic<uint32_t> UnconfirmedPlaceMs{30000};
  // Whether a recognised ESP peer is asked for its hardware-feature word (parser tests: no).
  bool RequestHardFeature = true;
  // Replaces the device's own pauses (between log-on attempts, after a reset); set before use.
  using TSleeper = std::function<void(uint32_t ms)>;
  void SetSleeper(TSleeper sleeper) { FSleeper = std::move(sleeper); }
  uint32_t GetInterruptCount() const { return FInterruptCount.load(); }
  // Bytes of the last receive not yet placed: a read in between does not count the silence.
  int32_t GetUnprocessedBytes() const { return FUnprocessedBytes.load(); }
  uint8_t GetReconnectUserID() const { return FReconnectUserID.load(); }
  bool GetAfterReconnect() const { return FAfterReconnect.load(); }
  bool GetAfterRequestedReconnect() const { return FAfterRequestedReconnect.load(); }
  // The recovery (or the one-day reconnect) could not log on again; reads report its error.
  bool GetRecoveryGaveUp() const { return FGaveUp.load(); }
  // An opening waits while another device logs off from the same instrument (tests).
  bool GetWaitingForLogOff() const { return FWaitingForLogOff.load(); }
  // A CONNECT has been written and its answer is awaited (tests).
  bool GetAwaitingConnectAnswer() const { return FAwaitingConnectAnswer.load(); }
  // Waits for a running test request to end (tests).
  bool WaitTestEnded(uint32_t ms);
  std::string GetPingReply() const;
  bool GetPingNeeded() const { return FPingNeeded.load(); }
  TQV_ErrorCode GetTryCode() const { return FTryCode.load(); }
  std::string GetTryText() const;
  bool GetTryResult() const { return FTryResult.load(); }
  int GetTryState() const { return FTryState.load(); }
  uint8_t GetErrorFlags() const { return FErrorFlags.load(); }
  bool GetExpectedDisconnect() const { return FExpectedDisconnect.load(); }
  bool GetDeviceDisconnectNeccessary() const { return FDeviceDisconnectNeccessary.load(); }
  void SetDeviceDisconnectNeccessary(bool f) { FDeviceDisconnectNeccessary = f; }
  bool GetIgnoreFirstVersionCmd() const { return FIgnoreFirstVersionCmd.load(); }
  std::string GetDeviceName() const { return FDeviceName; }

 private:
  enum class TAnswerKind { Ok, Empty, Fe, Other, Closed, Error };
  struct TExchange {
    bool Connected = false;
    int ConnectErrno = 0;
    std::string ConnectText;  // SocketError text, or the failure's message
    TAnswerKind Kind = TAnswerKind::Empty;
    std::string Answer;  // the answer line (CONNECT: the bytes before CR LF)
    std::string Raw;     // CONNECT: everything read
    std::string ErrorText;
    TLanRequest Request;
    bool Written = false;      // the whole request went out
    bool Interrupted = false;  // the exchange's socket was aborted by Interrupt
    bool Withheld = false;     // not sent: the place it names is not this device's (PlaceExchange)
  };
  // A request that names a place by user (255: none) and data port, with the announced address
  // (empty: this device's).
  TLanRequest PlaceRequest(const std::string& token, uint8_t user, uint16_t port, const std::string& address) const;
  // The one way a request naming a place of this client goes out: every DISCONN (the device's
  // own, and a remembered place's) and every TRYBABY that confirms a remembered place for one.
  // A place counts as this client's only while no other party of this host can hold it: while
  // another socket of the host listens on that data port where the instrument reaches it, nothing
  // is sent and the exchange comes back Withheld. user 0: the device's log-on user, taken when the
  // request is built; address empty: the announced one. The rest as RunExchange.
  TExchange PlaceExchange(const std::string& op, const std::string& token, uint8_t user, uint16_t port,
                          const std::string& address, uint32_t answerMs, const std::function<void()>& beforeWrite = {},
                          bool logOff = false);
  // Another party of this host than this device serves that data port where the instrument
  // reaches it (address: the announced one): a listener of another process or of another copy of
  // the library loaded in this one, or another source's data server. This copy's other listeners
  // (the TCP report server) hold no place.
  bool PortServedByAnotherParty(uint16_t port, const std::string& address) const;
  // Another device of this process listens on that data port now.
  bool PortServedInProcess(uint16_t port) const;
  // The address the instrument is told to connect to; empty while not known.
  std::string AnnouncedAddress() const;
  enum class TPlaceAnswer { Ok, Refused, Repeat, Silent, NotOurs };
  // One TRYBABY or DISCONN for a remembered place, its answer awaited answerMs.
  TPlaceAnswer AskPlace(const std::string& token, uint8_t user, uint16_t port, const std::string& address,
                        uint32_t answerMs);
  struct TGiveBack {
    int Freed = 0;        // places logged off
    bool Silent = false;  // the instrument did not answer (or the opening was interrupted)
  };
  // Gives back the remembered places of this process at the instrument (those of unanswered
  // log-ons not given up, or all) that the instrument confirms are this client's: a TRYBABY naming
  // the user, address and port answered "ok" within the answer time, then the DISCONN of that
  // place. A place nothing confirms, and one whose data port another party of this host serves
  // now, is forgotten without a request; one the instrument did not answer about stays
  // remembered, and once left unconfirmed for UnconfirmedPlaceMs is given up: it no longer holds
  // an opening back, and stays remembered.
  // slots: the place list of an "ab" answer (16 bytes), whose places of other addresses are not
  // asked about; empty when there is none.
  TGiveBack GiveBackRemembered(bool unansweredOnly, const std::string& slots, uint64_t generation);
  // Remembers this device's last log-on, whose answer did not come, as unconfirmed.
  void RememberUnansweredLogOn();
  // Remembers a place that the instrument says this client (address and data port) holds, its
  // user not known ("sv").
  void RememberClientPlace();
  // The request address with the given port.
  std::string RequestAddress(uint16_t port) const;
  // Lists the device in (or out of) the process's devices.
  void ListDevice(bool add);
  // This device holds that place of its instrument now (its log-on's user, open or connected).
  bool HoldsPlace(uint8_t user) const;
  // Another device of this process holds that place of the same instrument now.
  bool PlaceHeldInProcess(uint8_t user) const;
  // The request and answer times of a log-off that an interrupted operation still sends: its
  // log-on is given back, but a silent instrument does not hold the close or reopen.
  static constexpr uint32_t InterruptedLogOffMs = 500;
  // The longest an opening waits for another device's log-off from the same instrument.
  uint32_t LogOffWaitMs() const { return 2 * (RequestConnectMs.load() + AnswerMs.load()) + 2000; }
  // Connects, builds the request (after the connect, which decides ServerIP), writes it, reads
  // the answer and closes. afterConnect runs once connected (StartData, TestDataConnected, the
  // give-back's requests); answerLimitMs, when not 0, replaces AnswerMs.
  // An interrupted operation sends no request, except a log-off (logOff), which then waits
  // InterruptedLogOffMs at most. Such a short log-off is not ended by a further interrupt.
  TExchange RunExchange(const std::string& op, bool connectAnswer, const std::function<void(TSocket&)>& afterConnect,
                        const std::function<TLanRequest()>& build, const std::function<void()>& beforeWrite = {},
                        bool logOff = false, uint32_t answerLimitMs = 0);
  // Waits while another log-off from this instrument runs (up to LogOffWaitMs); false when the
  // operation of that generation was interrupted meanwhile.
  bool WaitForLogOffs(uint64_t generation);
  // Counts a log-off from the instrument (any device of its address) as under way for its
  // lifetime: an opening of the same instrument waits for it (WaitForLogOffs).
  class TLogOffScope {
   public:
    explicit TLogOffScope(const std::string& device);
    ~TLogOffScope();
    TLogOffScope(const TLogOffScope&) = delete;
    TLogOffScope& operator=(const TLogOffScope&) = delete;

   private:
    const std::string FDevice;
  };
  // Remembers this log-on as one whose log-off did not get through; only with a known user,
  // since a later log-on finds an entry by its user alone.
  void RememberMissingLogOff(const std::string& where);
  // The user of this log-on: the one the instrument gave, else the one the CONNECT asked for;
  // 255 while neither is known.
  uint8_t LogOnUser() const;
  void ServerConnect(const std::shared_ptr<TTcpConnection>& connection);
  void ServerDisconnect(const std::shared_ptr<TTcpConnection>& connection);
  bool WaitDataConnection(uint32_t ms, uint64_t generation);
  // ProcessReceived with FParseLock held.
  void ParseReceived(std::string data);
  // Forgets the tail the last connection left unparsed, not its skip mark; FParseLock held.
  void ResetStreamTail();
  void StopServerIfDue();
  // The firmware a version report on the data connection gave (0: none); wakes AwaitFirmware.
  void NoteFirmware(int32_t firmware);
  // Wakes AwaitFirmware: something it waits for was learned.
  void WakeIdentityWaiters();
  bool WriteReceive(std::string_view bytes, const char* prefix);
  void DisconnectData();
  std::shared_ptr<TTcpConnection> DataConnection() const;
  bool Interrupted(uint64_t generation) const { return InterruptGeneration() != generation; }
  std::string Label() const { return "TQV_NetworkDevice"; }
  // The receive ring was empty: true when a blocking read should look once more.
  bool AfterEmptyRing();
  void AfterRead(bool gotData, bool resetInterrupt);
  bool LostConnection(uint64_t generation);
  void StartTest();
  // Aborts a running test request and joins it; TryState 0 afterwards.
  void EndTest();
  void GiveUp();
  // A pause that ends early when the operation of that generation is interrupted.
  void Pause(uint32_t ms, uint64_t generation);
  // The generation the running operation compares with: this thread's operation's, else the
  // recovery's while one runs, else the current one.
  uint64_t OperationGeneration() const;
  void MarkReceived() { FLastReceive = NowTick() + 1; }
  // For the texts of the unit's files.
  static std::string D(int64_t v) { return std::to_string(v); }
  static bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

  const std::string FHostName;
  const std::string FIPAddress;
  const uint16_t FCommandPort = 1024;
  const std::string FDeviceName;
  TPingFunction FPing;

  mutable std::mutex FStateLock;
  std::string FServerIP;               // FStateLock
  std::string FServerIPforPeer;        // FStateLock
  std::string FServerIPBytes;          // FStateLock
  std::string FLastSlots;              // FStateLock; the place list of the last "ab" answer
  std::string FPingReply;              // FStateLock
  std::string FTryText;                // FStateLock
  std::atomic<uint16_t> FServerPort{0};
  std::atomic<uint16_t> FListeningPort{0};  // the data server's port while it listens, else 0
  std::atomic<bool> FTestCloseDataConnection{false};
  std::atomic<bool> FDeviceDisconnectNeccessary{false};
  std::atomic<bool> FExpectedDisconnect{false};
  std::atomic<bool> FPingNeeded{false};
  std::atomic<bool> FAfterReconnect{false};
  std::atomic<bool> FAfterRequestedReconnect{false};
  std::atomic<uint8_t> FReconnectUserID{255};
  std::atomic<uint8_t> FConnectUser{255};  // the user the last CONNECT asked for (255: any)
  // The last CONNECT was written and got no answer: the instrument may have granted it.
  std::atomic<bool> FConnectUnanswered{false};
  // The last CONNECT was granted ("ok") and its place not given back yet: the only place this
  // device logs off without asking the instrument first.
  std::atomic<bool> FPlaceGranted{false};
  std::atomic<bool> FAwaitingConnectAnswer{false};
  std::atomic<uint8_t> FErrorFlags{0};
  std::atomic<uint32_t> FInterruptCount{0};
  std::atomic<TQV_ErrorCode> FTryCode{0};
  std::atomic<bool> FTryResult{false};
  std::atomic<int> FTryState{0};
  std::atomic<bool> FAwaitingConnectedUsers{false};
  std::atomic<bool> FHardFeatureRequested{false};
  std::atomic<bool> FFirstReceive{true};
  std::atomic<bool> FIgnoreDataUntilStreamInterrupted{false};
  std::atomic<bool> FIgnoreFirstVersionCmd{false};
  std::atomic<bool> FVersionAsked{false};  // this connection's instrument was asked its version
  std::atomic<bool> FHardFeatureWaitOver{false};  // a write waited for the hardware feature in vain
  // Tick of the last data + 1; ReceiveNone before any, ReceiveExpired after a reset's silence.
  static constexpr uint64_t ReceiveNone = 0;
  static constexpr uint64_t ReceiveExpired = UINT64_MAX;
  std::atomic<uint64_t> FLastReceive{ReceiveNone};
  std::atomic<uint64_t> FOpenedAtTick{0};  // tick of the last successful open + 1; 0 while closed
  std::atomic<int32_t> FUnprocessedBytes{0};
  std::atomic<bool> FManagementBusy{false};  // a request on the request client is running
  std::atomic<bool> FServerStopDue{false};   // a connection thread asked for the server's stop
  std::atomic<int> FOwnStops{0};  // a close or server stop of the library runs: no disconnect is unexpected
  std::atomic<bool> FWaitingForLogOff{false};
  static constexpr uint64_t NoOperation = UINT64_MAX;
  std::atomic<uint64_t> FOperationGen{NoOperation};  // the recovery's generation while it runs
  std::atomic<bool> FGaveUp{false};
  TQV_ErrorCode FGaveUpCode = 0;  // FStateLock, with its text
  std::string FGaveUpText;        // FStateLock
  std::atomic<bool> FTestAbort{false};
  TSleeper FSleeper;  // set before use (tests)

  mutable std::mutex FParseLock;
  std::string FRemainingData;      // FParseLock; the current connection's tail only
  std::string FLastCdcHeaderText;  // FParseLock
  bool FDataLost = false;          // FParseLock; kept across connections until a whole record

  std::unique_ptr<TTcpServer> FServer;  // application threads only
  mutable std::mutex FDataLock;
  std::condition_variable FDataChanged;
  std::shared_ptr<TTcpConnection> FDataConnection;  // FDataLock
  std::mutex FSocketsLock;
  std::vector<std::shared_ptr<TSocket>> FActiveSockets;  // FSocketsLock; aborted by Interrupt
  std::shared_ptr<TSocket> FTestSocket;                  // FSocketsLock; the test request's
  std::mutex FHardFeatureLock;
  std::shared_ptr<TTCPThread> FHardFeatureThread;  // FHardFeatureLock
  std::shared_ptr<TTCPThread> FTestThread;         // FHardFeatureLock
};

}  // namespace qv
