// Hardware random words, one reader at a time; the C library's rand() is
// seeded from the generator once at boot.
#include <mivo_hal/mivo_hal_cortex.h>
#include <mivo_hal/mivo_hal_random.h>

#include <stdlib.h>

#include "hal_common.h"

namespace {

// A word takes a few hundred generator clocks; this is generous.
constexpr uint32_t kReadyTimeoutUs = 100000;

MivoMutex* random_mutex;

uint32_t random_read_word(void) {
    const MivoHalCortexTimer timer = mivo_hal_cortex_timer_get(kReadyTimeoutUs);
    while (!READ_BIT(RNG->SR, RNG_SR_DRDY)) {
        if (mivo_hal_cortex_timer_is_expired(timer)) mivo_crash("RNG timeout");
    }
    return READ_REG(RNG->DR);
}

}  // namespace

extern "C" {

void mivo_hal_random_init(void) {
    // The generator's kernel clock resets to HSI48, which nothing starts;
    // HSI16 runs from the clock init on.
    mivo_check(READ_BIT(RCC->CR, RCC_CR_HSIRDY));
    MODIFY_REG(RCC->CCIPR2, RCC_CCIPR2_RNGSEL, RCC_CCIPR2_RNGSEL_1);
    SET_BIT(RCC->AHB2ENR1, RCC_AHB2ENR1_RNGEN);
    SET_BIT(RNG->CR, RNG_CR_RNGEN);
    random_mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
    srand(random_read_word());
}

uint32_t mivo_hal_random_get(void) {
    mivo_check(random_mutex);
    mivo_check(mivo_mutex_acquire(random_mutex, MivoWaitForever) == MivoStatusOk);
    const uint32_t word = random_read_word();
    mivo_check(mivo_mutex_release(random_mutex) == MivoStatusOk);
    return word;
}

}  // extern "C"
