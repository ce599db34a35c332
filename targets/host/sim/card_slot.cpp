/*
 * Picks the card image and the model that serves it: with no image named, the state folder's
 * card.img, made at the configured sector count with fixed file times when absent; otherwise the
 * named path as it is. The image is then opened as an SD card or an eMMC device.
 */
#include "card_slot.h"

#include <sys/stat.h>

#include <filesystem>

#include "card_layout.h"
#include "emmc.h"
#include "sd_card.h"

namespace vantrel_sim {

namespace {
// File times of a card the machine makes: fixed, so a new state is the same
// every time (2026-01-01 00:00:00).
constexpr uint32_t kNewCardFatTime = (uint32_t{2026 - 1980} << 25) | (1U << 21) | (1U << 16);
}  // namespace

bool card_slot_open(const CardSlotOptions& options, const std::string& state_dir,
                    std::unique_ptr<vantrel_devices::CardModel>* card, std::string* error) {
    std::string path = options.image;
    if (path.empty()) {
        path = (std::filesystem::path(state_dir) / "card.img").string();
        struct stat st {};
        // Only a missing file is created; an existing card.img is reused unchanged, and a named
        // image is never created.
        if (stat(path.c_str(), &st) != 0) {
            std::string why;
            if (!vcard::create_card_image(path, options.new_card_sectors, false, kNewCardFatTime, &why)) {
                if (error) *error = "card image: " + why;
                return false;
            }
        }
    }
    std::string why;
    // *card is set only after the model opens the image, so on any failure it keeps its previous
    // value.
    if (options.emmc) {
        auto emmc = std::make_unique<vantrel_devices::Emmc>();
        if (!emmc->open(path, {}, &why)) {
            if (error) *error = "card image: " + why;
            return false;
        }
        *card = std::move(emmc);
    } else {
        auto sd = std::make_unique<vantrel_devices::SdCard>();
        if (!sd->open(path, {}, &why)) {
            if (error) *error = "card image: " + why;
            return false;
        }
        *card = std::move(sd);
    }
    return true;
}

}  // namespace vantrel_sim
