// Conversion of internal reports into report text lines, driven as the source drives it:
// one converter per source, fed report after report, with the source and device behind a
// small recording host.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "api/QV_ReportConvert.h"

namespace qv {
namespace {

// Stands in for the source and its device; counts what conversion asked of them.
class RecordingHost : public IReportConvertHost {
 public:
  // Set by Fixture right after the converter is built; ResetTimestampDataCounter dereferences it,
  // so it must be set before any report is processed.
  TReportConverter* Converter = nullptr;
  // Counters that the golden "state" step reads through CheckState.
  int Resets = 0, Writes = 0, ReSyncs = 0, Overflows = 0;
  bool ClockError = false;
  uint32_t ReceivedSec = 0;
  // 255 until a golden "user=" setting changes it.
  uint8_t User = 255;
  // One-shot: CheckDataPerSecondCounter hands it out once and clears it, so a "checkmsg" step
  // affects only the next check.
  std::string NextCheckMessage;
  std::string LastWritten;

  // Does what a source does on reset: both first-received flags and both counters go back to zero
  // and the next check is marked as the first.
  void ResetTimestampDataCounter() override {
    ++Resets;
    auto& s = Converter->State();
    s.FirstTimestampReceived = false;
    s.FirstDataReceived = false;
    s.timestampCounter = 0;
    s.dataCounter = 0;
    s.FirstCheckFlag = true;
  }
  void CheckDataPerSecondCounter(std::string& message, bool addPrefix) override {
    // Conversion is expected always to ask for the prefix.
    EXPECT_TRUE(addPrefix);
    message = NextCheckMessage;
    NextCheckMessage.clear();
  }
  void ReSync() override { ++ReSyncs; }
  // Only the last written line is kept, next to the count of writes.
  void WriteReportLine(std::string_view line) override {
    ++Writes;
    LastWritten.assign(line);
  }
  void UpdateIsHTBonly() override {}
  void SetReferenceClockError(bool error) override { ClockError = error; }
  void AddTransmitBufferOverflow() override { ++Overflows; }
  void SetReceivedSec(uint32_t value) override { ReceivedSec = value; }
  uint32_t GetReceivedSec() override { return ReceivedSec; }
  uint8_t UserID() override { return User; }
  // Payload bytes become upper-case hex inside angle brackets, e.g. bytes 01 AB give "<users
  // 01AB>".
  void ConnectedUsersToText(std::string& text, std::string_view payload) override {
    text = "<users ";
    for (unsigned char c : payload) {
      char b[3];
      std::snprintf(b, sizeof b, "%02X", c);
      text += b;
    }
    text += ">";
  }
  void Check7902Report(std::string& result, std::string_view payload) override {
    result.clear();
    // An empty payload gives an empty result; otherwise "7902; " followed by the payload in hex.
    if (payload.empty()) return;
    result = "7902; ";
    for (unsigned char c : payload) {
      char b[3];
      std::snprintf(b, sizeof b, "%02X", c);
      result += b;
    }
  }
  // The command unit's form: big-endian Int32 groups / divisor as "%14.3f;".
  void BinValuesToText(std::string& text, std::string_view bytes, int32_t divisor) override {
    text.clear();
    // An all-0x00 or all-0xFF payload, or a single group equal to -1, is shown as 0.
    bool all00 = true, allFF = true;
    for (unsigned char c : bytes) {
      all00 = all00 && c == 0x00;
      allFF = allFF && c == 0xFF;
    }
    // At most 24 groups (i < 96) are read, and a tail shorter than 4 bytes is ignored.
    for (size_t i = 0; i + 4 <= bytes.size() && i < 96; i += 4) {
      const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + i;
      // The top byte is widened to uint32_t so shifting it by 24 cannot run into the sign bit of
      // int; e.g. 00 00 04 D2 is 1234, which with divisor 1000 prints as "1.234" right-aligned in
      // 14 characters and then ";".
      int32_t v = static_cast<int32_t>((uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3]);
      if (all00 || allFF || v == -1) v = 0;
      char b[32];
      std::snprintf(b, sizeof b, "%14.3f;", static_cast<double>(v) / divisor);
      text += b;
    }
  }
};

// host is declared before conv so it is built first, since conv is handed a reference to it; line
// collects the output of each Process call and survives between steps.
struct Fixture {
  RecordingHost host;
  TReportConverter conv;
  std::string line;
  explicit Fixture(TConvertSettings s = {}) : conv(std::move(s), host) { host.Converter = &conv; }
};

// Settings every golden case starts from before its "set" steps.
TConvertSettings BaseSettings() {
  TConvertSettings s;
  s.LibraryVersion = "21.2.4 26-06-03";
  s.LogPrefix = "TSourceItem[0]";
  return s;
}

// ---- Golden sequences --------------------------------------------------------------------------

std::vector<std::string> Tokens(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    if (text[i] == '"') {
      const size_t end = text.find('"', i + 1);
      out.push_back(text.substr(i, end == std::string::npos ? std::string::npos : end - i + 1));
      i = end == std::string::npos ? text.size() : end + 1;
    } else {
      const size_t end = text.find(' ', i);
      out.push_back(text.substr(i, end == std::string::npos ? std::string::npos : end - i));
      i = end == std::string::npos ? text.size() : end;
    }
  }
  return out;
}

// Drops the first and last character, i.e. the quotes of a quoted token.
std::string Unquote(const std::string& t) { return t.substr(1, t.size() - 2); }

// Quoted tokens are taken as literal text and other tokens as hex pairs; e.g. 0A1B "hi" gives the
// bytes 0A, 1B, 'h', 'i'.
std::string BytesOf(const std::vector<std::string>& toks, size_t from) {
  std::string out;
  for (size_t k = from; k < toks.size(); ++k) {
    const std::string& t = toks[k];
    if (t.front() == '"') {
      out += Unquote(t);
      continue;
    }
    // A lone trailing hex digit is flagged here; the loop below never reads it.
    EXPECT_EQ(t.size() % 2, 0u) << "odd hex token " << t;
    for (size_t i = 0; i + 1 < t.size(); i += 2) out.push_back(static_cast<char>(std::stoul(t.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Builds the expected line from quoted pieces and _N runs of N spaces; e.g. "7015;" _18 "12345"
// gives "7015;", 18 spaces and "12345".
std::string ExpectedOf(const std::vector<std::string>& toks) {
  std::string out;
  for (size_t k = 1; k < toks.size(); ++k) {
    const std::string& t = toks[k];
    if (t.front() == '"') out += Unquote(t);
    else if (t.front() == '_') out.append(std::stoul(t.substr(1)), ' ');
    else ADD_FAILURE() << "bad expect token " << t;
  }
  return out;
}

// Each key=value token sets either a converter setting, a host value or a converter state flag
// directly.
void ApplySettings(Fixture& f, const std::vector<std::string>& toks) {
  auto& s = f.conv.Settings();
  for (size_t k = 1; k < toks.size(); ++k) {
    const size_t eq = toks[k].find('=');
    const std::string key = toks[k].substr(0, eq), value = toks[k].substr(eq + 1);
    // Any peer value other than esp or uyd means Coldfire.
    if (key == "peer")
      s.Peer = value == "esp" ? TQV_PeerType::ESP : value == "uyd" ? TQV_PeerType::UYD : TQV_PeerType::Coldfire;
    else if (key == "sep") s.FormatSettings.DecimalSeparator = value[0];
    else if (key == "htb") s.HTBMode = static_cast<uint8_t>(std::stoi(value));
    else if (key == "raw") s.RawDataAllowed = value == "1";
    else if (key == "cal") s.CalibrationFactor = std::stoi(value);
    else if (key == "user") f.host.User = static_cast<uint8_t>(std::stoi(value));
    else if (key == "send7016") s.Send7016 = value == "1";
    else if (key == "recvsec") f.host.ReceivedSec = static_cast<uint32_t>(std::stoul(value));
    else if (key == "htbseen") f.conv.State().HTBDataReceived = value == "1";
    else if (key == "firstts") f.conv.State().FirstTimestampReceived = value == "1";
    else if (key == "firstdata") f.conv.State().FirstDataReceived = value == "1";
    else ADD_FAILURE() << "unknown setting " << key;
  }
}

void CheckState(Fixture& f, const std::vector<std::string>& toks) {
  const auto& st = f.conv.State();
  for (size_t k = 1; k < toks.size(); ++k) {
    const size_t eq = toks[k].find('=');
    const std::string key = toks[k].substr(0, eq), value = toks[k].substr(eq + 1);
    // code and prevcheck are read as hex, e.g. code=7015 means 0x7015; all other keys are decimal.
    const long n = (key == "code" || key == "prevcheck") ? std::stol(value, nullptr, 16) : std::stol(value);
    long actual;
    if (key == "resets") actual = f.host.Resets;
    else if (key == "writes") actual = f.host.Writes;
    else if (key == "resyncs") actual = f.host.ReSyncs;
    else if (key == "overflows") actual = f.host.Overflows;
    else if (key == "clockerror") actual = f.host.ClockError;
    else if (key == "recvsec") actual = f.host.ReceivedSec;
    else if (key == "datacounter") actual = st.dataCounter;
    else if (key == "ignore") actual = st.ignoreDataPerSecondCounter;
    else if (key == "partsleft") actual = st.PartsLeft;
    else if (key == "code") actual = st.ReportCode;
    else if (key == "prevcheck") actual = st.PreviousCheckCode;
    else {
      ADD_FAILURE() << "unknown state key " << key;
      continue;
    }
    EXPECT_EQ(actual, n) << key;
  }
}

// Each "case" line starts a fresh Fixture so no state leaks between cases; steps within a case
// share one converter, host and output line, and "expect" compares the line left by the last step.
TEST(ReportConvertGolden, TextLineSequences) {
  std::ifstream in(std::string(QV_TEST_DATA_DIR) + "/report_lines.golden");
  ASSERT_TRUE(in) << "golden file missing";
  std::unique_ptr<Fixture> f;
  std::string caseName, raw;
  int lineNo = 0, cases = 0;
  while (std::getline(in, raw)) {
    ++lineNo;
    if (raw.empty() || raw[0] == '#') continue;
    const auto toks = Tokens(raw);
    const std::string& cmd = toks[0];
    // On failure the trace shows the case name and the golden file line.
    SCOPED_TRACE("case " + caseName + ", golden line " + std::to_string(lineNo));
    if (cmd == "case") {
      caseName = toks.at(1);
      f = std::make_unique<Fixture>(BaseSettings());
      ++cases;
      continue;
    }
    // A step is only valid after a "case" line has made a fixture.
    ASSERT_TRUE(f) << "step before the first case";
    if (cmd == "set") ApplySettings(*f, toks);
    else if (cmd == "bin") f->conv.ProcessBinReport(f->line, BytesOf(toks, 1));
    else if (cmd == "packed") f->conv.ProcessPackedReport(f->line);
    else if (cmd == "demo") f->conv.ProcessDemoReport(f->line, BytesOf(toks, 1));
    else if (cmd == "fpga") f->conv.ProcessFPGAReport(f->line, BytesOf(toks, 1));
    else if (cmd == "demotext") f->conv.ProcessDemoReport(f->line, Unquote(toks.at(1)));
    else if (cmd == "checkmsg") f->host.NextCheckMessage = Unquote(toks.at(1));
    else if (cmd == "expect") EXPECT_EQ(f->line, ExpectedOf(toks));
    else if (cmd == "kept") {
      EXPECT_EQ(f->conv.State().CheckMessage, Unquote(toks.at(1)));
      f->conv.State().CheckMessage.clear();
    }
    else if (cmd == "state") CheckState(*f, toks);
    else FAIL() << "unknown golden command " << cmd;
  }
  // More than 10 cases must have run, so an empty or shortened golden file cannot pass.
  EXPECT_GT(cases, 10);
}

// ---- Golden records ----------------------------------------------------------------------------

// Runs one record step the way the source's record pull dispatches it.
void RecordStep(Fixture& f, const std::vector<std::string>& toks, TQV_ReportStruct& rec) {
  // A "rec" step dispatches by the code's bits 12 to 14: at most 6 means a data report, e.g.
  // 0x3302 gives 3 and 0x8500 gives 0 since bit 15 falls outside the mask, while 0x7900 gives 7;
  // data goes to the ESP path for ESP peers and to the UYD path otherwise.
  auto& conv = f.conv;
  const auto& st = conv.State();
  const std::string& cmd = toks[0];
  if (cmd == "rec") {
    const uint16_t code = static_cast<uint16_t>(std::stoul(toks.at(1), nullptr, 16));
    const std::string data = BytesOf(toks, 3);
    rec.Clear();
    // "Double" reads the bytes as double values; any other type word stores them as a message.
    if (toks.at(2) == "Double") rec.SetDoublesFromBytes(code, static_cast<int32_t>(data.size()), data.data());
    else rec.SetMessage(code, data);
    const TQV_PeerType peer = conv.Settings().Peer;
    if (((code >> 12) & 7) <= 6) {
      if (peer == TQV_PeerType::ESP) conv.ProcessESPreport(rec);
      else conv.ProcessUYDreport(rec);
    } else if (code == 0x7900 && peer == TQV_PeerType::ESP) {
      conv.ProcessESP_HTBreport(rec);
    } else if (code == 0x7030 && peer == TQV_PeerType::ESP) {
      conv.ProcessESP_ConnectedUsersReport(rec);
    }
  } else if (cmd == "binrec" || cmd == "partrec") {
    std::string payload;
    rec.Clear();
    if (cmd == "binrec") {
      const std::string report = BytesOf(toks, 1);
      payload = conv.Settings().Peer == TQV_PeerType::ESP ? std::string(conv.CheckESPHeader(report))
                                                           : std::string(conv.CheckHeader(report, false));
      if (st.FromPackedBlock) conv.TakePackedPart(payload);
    } else {
      conv.TakePackedPart(payload);
    }
    // The converter is picked from the state the header step left: data, then the 0x7900 HTB
    // report, then a message.
    if (st.IsData) conv.ConvertBinMeasurementReport(rec, payload);
    else if (st.ReportCode == 0x7900) conv.ConvertBinHTBReport(rec, payload);
    else conv.ConvertBinMessageReport(rec, payload);
  } else if (cmd == "txtrec") {
    rec.Clear();
    const std::string line = Unquote(toks.at(1));
    const std::string payload(conv.CheckASCIIHeader(line));
    if (st.IsData) conv.ConvertAsciiZRAMeasurmentReport(rec, payload);
    else if (st.ReportCode == 0x7900) conv.ConvertAsciiHTBMeasurmentReport(rec, payload);
    else if (st.ReportCode == 0x7EFF) conv.ConvertAscii7EFFReport(rec, payload);
    else conv.ConvertAsciiMessageReport(rec, payload);
  }
}

// Items of an expect line, with "x*N" standing for N copies of x.
std::vector<std::string> ExpandItems(const std::vector<std::string>& toks, size_t from) {
  std::vector<std::string> out;
  for (size_t k = from; k < toks.size(); ++k) {
    const size_t star = toks[k].find('*');
    const int times = star == std::string::npos ? 1 : std::stoi(toks[k].substr(star + 1));
    for (int i = 0; i < times; ++i) out.push_back(toks[k].substr(0, star));
  }
  return out;
}

// The record line holds the kind, the hex code and then values: Message as quoted text or "hex"
// plus bytes, Phase as whole:fraction/decimals (e.g. 12:0.25/3), Double as value/decimals, Int32
// as plain decimals.
void CheckRecord(const TQV_ReportStruct& rec, const std::vector<std::string>& toks) {
  const std::string& kind = toks.at(1);
  if (kind == "None") {
    EXPECT_EQ(rec.GetKind(), TQV_ValueKind::None);
    return;
  }
  const int32_t code = static_cast<int32_t>(std::stoul(toks.at(2), nullptr, 16));
  EXPECT_EQ(rec.GetReportCode(), code);
  const TQV_Decimals decimals = rec.GetDecimals();
  if (kind == "Message") {
    ASSERT_EQ(rec.GetKind(), TQV_ValueKind::Message);
    const std::string expected = toks.at(3) == "hex" ? BytesOf(toks, 4) : Unquote(toks.at(3));
    EXPECT_EQ(rec.GetDataString(), expected);
  } else if (kind == "Phase") {
    ASSERT_EQ(rec.GetKind(), TQV_ValueKind::Phase);
    const auto items = ExpandItems(toks, 3);
    ASSERT_EQ(rec.GetValueCount(), static_cast<int>(items.size()));
    const TQV_PhaseValues phases = rec.GetPhases();
    for (size_t i = 0; i < items.size(); ++i) {
      const size_t colon = items[i].find(':'), slash = items[i].find('/');
      EXPECT_EQ(phases[i].Whole, std::stoll(items[i].substr(0, colon))) << "value " << i + 1;
      // The comparison is exact, so the golden fraction must be written as the same decimal text
      // the converter's value parses from.
      EXPECT_EQ(phases[i].Fraction, std::strtod(items[i].substr(colon + 1, slash - colon - 1).c_str(), nullptr))
          << "value " << i + 1;
      EXPECT_EQ(decimals[i], std::stoi(items[i].substr(slash + 1))) << "value " << i + 1;
    }
  } else if (kind == "Double") {
    ASSERT_EQ(rec.GetKind(), TQV_ValueKind::Double);
    const auto items = ExpandItems(toks, 3);
    ASSERT_EQ(rec.GetValueCount(), static_cast<int>(items.size()));
    const TQV_DoubleValues values = rec.GetDoubles();
    for (size_t i = 0; i < items.size(); ++i) {
      const size_t slash = items[i].find('/');
      EXPECT_EQ(values[i], std::strtod(items[i].substr(0, slash).c_str(), nullptr)) << "value " << i + 1;
      EXPECT_EQ(decimals[i], std::stoi(items[i].substr(slash + 1))) << "value " << i + 1;
    }
  } else if (kind == "Int32") {
    ASSERT_EQ(rec.GetKind(), TQV_ValueKind::Int32);
    ASSERT_EQ(rec.GetValueCount(), static_cast<int>(toks.size() - 3));
    const TQV_Int32Values values = rec.GetInt32Values();
    for (size_t i = 3; i < toks.size(); ++i) EXPECT_EQ(values[i - 3], std::stol(toks[i]));
  } else {
    ADD_FAILURE() << "unknown record kind " << kind;
  }
}

// rec lives across steps and is cleared by each record step; raised is reset before every step and
// records whether it threw EConvertError, which "expect" forbids and "expect-error" requires.
TEST(ReportConvertGolden, RecordSequences) {
  std::ifstream in(std::string(QV_TEST_DATA_DIR) + "/report_records.golden");
  ASSERT_TRUE(in) << "golden file missing";
  std::unique_ptr<Fixture> f;
  TQV_ReportStruct rec;
  std::string caseName, raw;
  bool raised = false;
  int lineNo = 0, cases = 0;
  while (std::getline(in, raw)) {
    ++lineNo;
    if (raw.empty() || raw[0] == '#') continue;
    const auto toks = Tokens(raw);
    const std::string& cmd = toks[0];
    SCOPED_TRACE("case " + caseName + ", golden line " + std::to_string(lineNo));
    if (cmd == "case") {
      caseName = toks.at(1);
      f = std::make_unique<Fixture>(BaseSettings());
      ++cases;
      continue;
    }
    ASSERT_TRUE(f) << "step before the first case";
    if (cmd == "set") {
      ApplySettings(*f, toks);
    } else if (cmd == "state") {
      CheckState(*f, toks);
    } else if (cmd == "expect") {
      EXPECT_FALSE(raised);
      CheckRecord(rec, toks);
    } else if (cmd == "expect-error") {
      EXPECT_TRUE(raised);
    } else if (cmd == "rec" || cmd == "binrec" || cmd == "partrec" || cmd == "txtrec") {
      raised = false;
      try {
        RecordStep(*f, toks, rec);
      } catch (const EConvertError&) {
        raised = true;
      }
    } else {
      FAIL() << "unknown golden command " << cmd;
    }
  }
  // More than 8 cases must have run, for the same reason as in the text test.
  EXPECT_GT(cases, 8);
}

// ---- Properties the golden file does not show -------------------------------------------------

TEST(ReportConvert, DataFieldsAreAlways27CharactersForEveryKind) {
  // 24 channels of each 7-byte kind at the widest values: the fields never spill.
  for (uint16_t code : {0x0000, 0x2000, 0x4000}) {
    // One report per code: the code's high byte, a zero byte, then 24 channels of 7 bytes each.
    Fixture f(BaseSettings());
    f.conv.Settings().Peer = TQV_PeerType::Coldfire;
    std::string report = {static_cast<char>(code >> 8), 0};
    for (int i = 0; i < 24; ++i) report += std::string("\x07\xFF\xFF\xFF\xFF\xFF\xFF", 7);  // E=16, M max
    f.conv.ProcessBinReport(f.line, report);
    // 24 fields of 27 characters after the first 4 give 652 characters.
    ASSERT_EQ(f.line.size(), 4u + 24 * 27) << std::hex << code << ": " << f.line;
  }
}

TEST(ReportConvert, TextHeaderSetsTheReportCheckState) {
  Fixture f(BaseSettings());
  // A data report sets the data flags and becomes the previous check code.
  f.conv.ProcessTxtReport("0300;  1.5");
  EXPECT_EQ(f.conv.State().ReportCode, 0x0300);
  EXPECT_TRUE(f.conv.State().IsData);
  EXPECT_TRUE(f.conv.State().FirstDataReceived);
  EXPECT_EQ(f.conv.State().PreviousCheckCode, 0x0300);
  f.conv.ProcessTxtReport("7015; 12");
  EXPECT_TRUE(f.conv.State().FirstTimestampReceived);
  EXPECT_EQ(f.conv.State().PreviousCheckCode, 0x7015);  // a stamp was the last of the check's reports
  f.conv.ProcessTxtReport("0300;  1.5");
  f.conv.ProcessTxtReport("0300;  1.5");
  // Two data reports after the stamp leave the counter at 2.
  EXPECT_EQ(f.conv.State().dataCounter, 2u);
  f.conv.ProcessTxtReport("8300;  1.5");  // lost data
  // The report with the top code bit set resets the counters and counts one transmit buffer
  // overflow.
  EXPECT_EQ(f.host.Resets, 1);
  EXPECT_EQ(f.host.Overflows, 1);
  f.conv.ProcessTxtReport("7FF9: clock");
  EXPECT_TRUE(f.host.ClockError);
  f.conv.ProcessTxtReport("7F51: x");
  EXPECT_EQ(f.host.ReSyncs, 1);
  // A non-hex digit in the code and a line too short for a code both throw, while an empty line is
  // accepted silently.
  EXPECT_THROW(f.conv.ProcessTxtReport("70G1; x"), EConvertError);
  EXPECT_THROW(f.conv.ProcessTxtReport("70"), EConvertError);
  f.conv.ProcessTxtReport("");  // nothing at all
}

// ---- Random payloads ---------------------------------------------------------------------------

// Seeded random internal reports of every shape through every road: under the sanitizer
// build nothing may read or write out of bounds, overflow a signed number or hand a
// non-finite value to a conversion, and every line stays within the widest possible form.
TEST(ReportConvertRandom, RandomReportsNeverBreakTheConverter) {
  // A fixed seed makes any failure repeat the same way; road 0 sends binary reports from an ESP
  // peer, road 1 binary reports from Coldfire with packed blocks, road 2 demo reports and road 3
  // FPGA reports, each with both separators.
  std::mt19937 rng(20261214);
  auto byte = [&] { return static_cast<char>(rng() & 0xFF); };
  const uint16_t interesting[] = {0x0000, 0x1300, 0x2000, 0x3302, 0x4000, 0x5F02, 0x6000, 0x8500,
                                  0x7000, 0x7001, 0x7002, 0x7004, 0x7005, 0x7015, 0x7016, 0x7019,
                                  0x7020, 0x7021, 0x7022, 0x7030, 0x7040, 0x7055, 0x7114, 0x7115,
                                  0x7900, 0x7901, 0x7902, 0x79A0, 0x7ADC, 0x7ADD, 0x7D1A, 0x7E1A,
                                  0x7E1B, 0x7EFF, 0x7F21, 0x7F23, 0x7F51, 0x7FF2, 0x7FF9, 0x7FFA};
  for (int road = 0; road < 4; ++road) {
    for (char sep : {'.', ','}) {
      Fixture f(BaseSettings());
      auto& s = f.conv.Settings();
      s.Peer = road == 0 ? TQV_PeerType::ESP : TQV_PeerType::Coldfire;
      s.FormatSettings.DecimalSeparator = sep;
      for (int n = 0; n < 6000; ++n) {
        // Settings and the HTB flag change before every report, so each combination meets each
        // shape.
        s.RawDataAllowed = (rng() & 1) != 0;
        s.HTBMode = static_cast<uint8_t>(rng() % 3);
        s.Send7016 = (rng() & 1) != 0;
        f.conv.State().HTBDataReceived = (rng() & 1) != 0;
        std::string report;
        // Shape 0 uses a known code, shape 1 on road 1 opens a packed block with a first byte from
        // 0xF0 to 0xFF, the rest start with two random bytes; shape 3 allows tails of up to 259
        // bytes instead of 199.
        const unsigned shape = rng() % 4;
        if (shape == 0) {
          const uint16_t code = interesting[rng() % std::size(interesting)];
          report = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
        } else if (shape == 1 && road == 1) {
          report = {static_cast<char>(0xF0 | (rng() & 0x0F)), byte(), byte()};  // packed block
        } else {
          report = {byte(), byte()};
        }
        const size_t len = rng() % (shape == 3 ? 260 : 200);
        for (size_t i = 0; i < len; ++i) report.push_back(byte());
        if (road == 2) f.conv.ProcessDemoReport(f.line, report);
        else if (road == 3) f.conv.ProcessFPGAReport(f.line, report);
        else f.conv.ProcessBinReport(f.line, report);
        // The first report may exceed the widest data line by at most 300 characters; each packed
        // part must fit the widest data line itself.
        ASSERT_LE(f.line.size(), 4u + 24 * 27 + 300) << n;
        for (int guard = 0; f.conv.State().PartsLeft > 0 && guard < 16; ++guard) {
          f.conv.ProcessPackedReport(f.line);
          ASSERT_LE(f.line.size(), 4u + 24 * 27) << n;
        }
        // After at most 16 pulls the block must be drained, so a part count that never drops fails
        // here.
        ASSERT_EQ(f.conv.State().PartsLeft, 0);
        // About one report in 500 resets the phase data mid-stream.
        if (rng() % 500 == 0) f.conv.Channels().ResetPhaseData();
      }
    }
  }
}

// The same for the record road: records as the readers fill them, binary payloads through
// the converters, and report text lines that may hold anything.
TEST(ReportConvertRandom, RandomRecordsNeverBreakTheConverter) {
  std::mt19937 rng(14122026);
  auto byte = [&] { return static_cast<char>(rng() & 0xFF); };
  for (TQV_PeerType peer : {TQV_PeerType::ESP, TQV_PeerType::UYD, TQV_PeerType::Coldfire}) {
    Fixture f(BaseSettings());
    f.conv.Settings().Peer = peer;
    TQV_ReportStruct rec;
    // For ESP and UYD peers the same record goes through all four record processors in turn, and
    // its value count must stay at most 62.
    for (int n = 0; n < 6000; ++n) {
      f.conv.Settings().HTBMode = static_cast<uint8_t>(rng() % 3);
      f.conv.State().HTBDataReceived = (rng() & 1) != 0;
      // A third of the codes are 0x7900 so the HTB path is reached often; the rest are random
      // 15-bit codes.
      const uint16_t code = static_cast<uint16_t>(rng() % 3 == 0 ? 0x7900 : rng() & 0x7FFF);
      std::string data;
      const size_t len = rng() % 500;
      for (size_t i = 0; i < len; ++i) data.push_back(byte());
      if (peer != TQV_PeerType::Coldfire) {
        rec.Clear();
        // The length is rounded down to whole 8-byte doubles, e.g. 29 bytes become 24.
        if (rng() & 1) rec.SetDoublesFromBytes(code, static_cast<int32_t>(len & ~size_t{7}), data.data());
        else rec.SetMessage(code, data);
        f.conv.ProcessESPreport(rec);
        f.conv.ProcessUYDreport(rec);
        f.conv.ProcessESP_HTBreport(rec);
        f.conv.ProcessESP_ConnectedUsersReport(rec);
        ASSERT_LE(rec.GetValueCount(), 62);
        continue;
      }
      // For Coldfire the code goes big-endian ahead of the data and passes through the header
      // check and packed-part taking like a binary record step.
      const std::string report = std::string{static_cast<char>(code >> 8), static_cast<char>(code)} + data;
      std::string payload(f.conv.CheckHeader(report, false));
      if (f.conv.State().FromPackedBlock) f.conv.TakePackedPart(payload);
      if (f.conv.State().IsData) f.conv.ConvertBinMeasurementReport(rec, payload);
      else if (f.conv.State().ReportCode == 0x7900) f.conv.ConvertBinHTBReport(rec, payload);
      else f.conv.ConvertBinMessageReport(rec, payload);
      // Text lines: digits, separators, signs and noise in random order.
      static constexpr char kChars[] = "0123456789,.;- $ABCDEFx";
      std::string text;
      // sizeof minus 1 leaves out the terminating NUL of kChars.
      for (size_t i = 0, m = rng() % 120; i < m; ++i) text.push_back(kChars[rng() % (sizeof kChars - 1)]);
      f.conv.Settings().FormatSettings.DecimalSeparator = (rng() & 1) ? ',' : '.';
      // The code is forced independently of the text, a third of the time into 0x7000 to 0x7FFF
      // and otherwise 0 to 0x3FFF, so converters also meet text that does not match the code.
      f.conv.State().ReportCode = static_cast<int32_t>(rng() % 3 == 0 ? 0x7000 + (rng() & 0xFFF) : rng() & 0x3FFF);
      // EConvertError is the accepted failure for malformed text; any other exception fails the
      // test.
      try {
        switch (rng() % 4) {
          case 0: f.conv.ConvertAsciiZRAMeasurmentReport(rec, text); break;
          case 1: f.conv.ConvertAsciiHTBMeasurmentReport(rec, text); break;
          case 2: f.conv.ConvertAscii7EFFReport(rec, text); break;
          default: f.conv.ConvertAsciiMessageReport(rec, text); break;
        }
      } catch (const EConvertError&) {
      }
    }
  }
}

}  // namespace
}  // namespace qv
