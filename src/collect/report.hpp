// The head-office report on a merged journal: sales, volume and amount per
// station and grade; totalizer movements that disagree with the sales (a
// sale whose totalizers moved by another volume than it reports, or fuel
// drawn between two sales of a nozzle); gaps in a station's messages; the
// pumps that took each price order, and the stations that have not answered
// one; messages kept aside.
#pragma once

#include <string>

#include "collect/merged_journal.hpp"

namespace dartline::collect {

std::string Report(MergedJournal& journal);

}  // namespace dartline::collect
