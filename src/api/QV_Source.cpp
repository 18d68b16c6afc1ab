#include "api/QV_Source.h"

#include "core/LogUnit.h"

namespace qv {

TSourceItem::TSourceItem(int id, TQV_Event* receiveEvent, bool resetEventWhenEmpty)
    : FID(id), FReceiveEvent(receiveEvent), FResetEventWhenEmpty(resetEventWhenEmpty) {
  FMainLogger = AddLogger();
  AddLogger();  // stream log
  AddLogger();  // stream-debug log
  (void)FReceiveEvent;
  (void)FResetEventWhenEmpty;
}

TSourceItem::~TSourceItem() { CloseConnection(); }

void TSourceItem::CloseConnection() { std::lock_guard fetch(FFetchLock); }

}  // namespace qv
