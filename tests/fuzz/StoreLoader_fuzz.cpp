// A store file or an archive block stream as a crash or a foreign program may leave it: the
// loader must stop at the first record that is torn or not sane, never read past the bytes
// present, and never allocate from a length it has not checked.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/CommonUtils.h"
#include "tcp_service/StoreData.h"
#include "tcp_service/TcpProtocol.h"

namespace qv_fuzz {

inline void CheckStore(bool ok) {
  if (!ok) std::abort();
}

inline int FuzzStoreLoader(const uint8_t* data, size_t size) {
  using namespace qv;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  size_t count = 0;
  const uint64_t sane = SaneStoreRecordsLength(bytes, &count);
  CheckStore(sane <= size);
  // Walk the same records as blocks, as a receiver does.
  uint64_t pos = 0;
  size_t blocks = 0;
  while (size - pos >= ArchiveBlockHeaderSize) {
    TArchiveBlockHeader h;
    if (!DecodeArchiveBlockHeader(data + pos, h)) break;
    if (static_cast<uint64_t>(h.Length) > size - pos - ArchiveBlockHeaderSize) break;
    TStoreDataRecord r{h.StartTime, h.EndTime, bytes.substr(pos + ArchiveBlockHeaderSize, static_cast<size_t>(h.Length))};
    CheckStore(EncodeStoreRecord(r) == bytes.substr(pos, ArchiveBlockHeaderSize + r.Data.size()));
    (void)r.ToText();
    pos += ArchiveBlockHeaderSize + static_cast<uint64_t>(h.Length);
    ++blocks;
  }
  CheckStore(pos == sane && blocks == count);
  TDateTime t = 0;
  (void)StrToStoreTime(bytes.substr(0, 15), t);
  return 0;
}

}  // namespace qv_fuzz

#ifndef QV_FUZZ_BODY_ONLY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return qv_fuzz::FuzzStoreLoader(data, size); }
#endif
