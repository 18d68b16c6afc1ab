// Sources by Source-ID for the report fetches, found without the API lock: an export that holds
// the API lock for seconds (running a system tool, waiting for a network answer) must not hold
// up another source's fetch until its ring overflows. A source is published once it is made and
// stays until unload, so a found source stays valid for the whole call.
#pragma once

namespace qv {

class TSourceItem;

// Under the API lock, by the one place that appends sources; id is the next Source-ID.
void PublishSource(int id, TSourceItem* source);
// Without any lock: the published source, or null for an id never published.
TSourceItem* FindPublishedSource(int id);
// At unload, after the last call: forgets every source.
void FinalizeSourceDirectory();

}  // namespace qv
