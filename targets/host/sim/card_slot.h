// The card in the machine's SDMMC1 slot: the state folder's card.img (made
// in the device's layout when missing), or an image named by the options, as
// an SD card or an eMMC device.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "card_model.h"

namespace vantrel_sim {

struct CardSlotOptions {
    std::string image;                   // empty: <state>/card.img, created when missing
    uint64_t new_card_sectors = 2097152;  // size of a card made for a new state (1 GiB)
    bool emmc = false;                   // an eMMC device instead of an SD card
};

// Opens (and for a state's own card, first creates) the image and the card
// model on it. False with a reason when the image is missing (a named one),
// cannot be made, or does not fit the card kind.
bool card_slot_open(const CardSlotOptions& options, const std::string& state_dir,
                    std::unique_ptr<vantrel_devices::CardModel>* card, std::string* error);

}  // namespace vantrel_sim
