// Faults a run can be given on the command line (`--fault NAME[:ARG]`), each
// mapped onto a switch of a model, and the power cut the rehearsals use.
#pragma once

#include <chip.h>

#include <cstdint>
#include <string>

#include "card_model.h"
#include "si917.h"

namespace vantrel_sim {

struct FaultPlan {
    vantrel_devices::CardFaults card;
    int64_t card_pulled_ms = -1;  // the card leaves the slot at this virtual time
    vantrel_chip::FlashFault flash;
    vantrel_chip::FlashWeakCell flash_weak_cell;
    bool si917 = false;  // si917_faults apply
    vantrel_devices::Si917Faults si917_faults;
    bool charger_nack = false;
    // The USB-C source's GoodCRC never comes for this many of the sink's
    // frames (with --usb pd:LIST).
    int usb_pd_no_goodcrc = 0;
    // The power goes at the n-th storage operation (card block write or flash
    // erase/program/option operation, counted from 1) or at a virtual time;
    // 0 / -1: never.
    uint64_t power_cut_operation = 0;
    int64_t power_cut_ms = -1;
};

// Adds one `NAME[:ARG]` to the plan; false with a reason for an unknown name
// or a bad argument.
bool fault_parse(const std::string& text, FaultPlan* plan, std::string* error);
// The list `--fault help` prints.
const char* fault_help();

}  // namespace vantrel_sim
