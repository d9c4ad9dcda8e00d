// The faults of /sim/faults: a target that fails a given number of times, a
// node's request that fails at an offset, a read that flips a bit.
#include <string>

#include "sim/board.h"
#include "sim/board_text.h"

namespace devsim {

// Decides from the lines of /sim/faults whether an operation fails or a read comes back altered,
// and records a hit as an event. TakeFault goes through TakeLine, while the node and mtd checks
// just read the text, so their lines match again on later requests. MtdFault is NodeFault under
// the name "mtdN"; MtdFaultListed ignores offsets and records no event.
bool TakeFault(std::string_view target) {
    const bool hit = TakeLine(kFaultsFile, {target, "fail"});
    if (hit) {
        Event("fault " + std::string(target));
    }
    return hit;
}

namespace {

// Calls f with the words of every "NODE OP fail [OFFSET]" line of /sim/faults.
template <typename F>
void ForEachNodeFault(std::string_view name, std::string_view op, F&& f) {
    std::string text;
    if (!BoardText(kFaultsFile, text)) {
        return;
    }
    ForEachLine(text, [&](std::string_view line, size_t, size_t) {
        const auto w = Words(line);
        // The words are views into text, so f must not keep them after it returns.
        if (w.size() >= 3 && w.size() <= 4 && w[0] == name && w[1] == op && w[2] == "fail") {
            f(w);
        }
    });
}

}  // namespace

bool NodeFault(std::string_view name, std::string_view op, uint64_t offset, uint64_t length) {
    bool hit = false;
    ForEachNodeFault(name, op, [&](const std::vector<std::string_view>& w) {
        uint64_t at = 0;
        if (hit) {
            return;
        }
        if (w.size() == 3) {
            hit = true;
        } else if (ParseNumber(w[3], at)) {
            // For offset 0x1000 and length 0x800, 0x17ff hits and 0x1800 doesn't. Subtracting
            // after the comparison avoids an overflow of offset + length. A zero length needs the
            // exact offset.
            hit = length == 0 ? at == offset : at >= offset && at - offset < length;
        }
    });
    if (hit) {
        // Names the request's offset, not the one in the fault line.
        Event("fault " + std::string(name) + " " + std::string(op) + " " + Hex(offset));
    }
    return hit;
}

bool MtdFault(int index, std::string_view op, uint64_t offset, uint64_t length) {
    return NodeFault("mtd" + std::to_string(index), op, offset, length);
}

bool MtdFaultListed(int index, std::string_view op) {
    bool listed = false;
    ForEachNodeFault("mtd" + std::to_string(index), op,
                     [&](const std::vector<std::string_view>&) { listed = true; });
    return listed;
}

bool MtdReadFlip(int index, uint64_t offset, uint64_t length, uint64_t& at) {
    std::string text;
    if (length == 0 || !BoardText(kFaultsFile, text)) {
        return false;
    }
    const std::string name = "mtd" + std::to_string(index);
    bool hit = false;
    ForEachLine(text, [&](std::string_view line, size_t, size_t) {
        const auto w = Words(line);
        uint64_t flip = 0;
        // The first flip within the range wins, and at is left untouched without a hit.
        if (!hit && w.size() == 4 && w[0] == name && w[1] == "read" && w[2] == "flip" &&
            ParseNumber(w[3], flip) && flip >= offset && flip - offset < length) {
            hit = true;
            at = flip;
        }
    });
    if (hit) {
        Event("fault " + name + " read flip " + Hex(at));
    }
    return hit;
}

}  // namespace devsim
