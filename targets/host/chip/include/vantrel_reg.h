// Register cells of the virtual board.
//
// On the chip a peripheral register is a volatile word at a fixed address. Here
// it is a Reg<T>: an object of exactly the register's size, laid out at the
// register's offset inside its block, whose reads and writes are forwarded to
// the model that owns the block (found from the cell's own address). Driver
// code is therefore written exactly as for the chip:
//
//     USART2->BRR = div;
//     if (USART6->ISR & USART_ISR_TXE_TXFNF) ...
//     MODIFY_REG(RCC->CCIPR1, RCC_CCIPR1_USART2SEL, RCC_CCIPR1_USART2SEL_0);
//
// Every access costs a little virtual time (see vcpu_charge_ns) and is a
// preemption point. A cell cannot be copied: `auto v = USART2->ISR;` does not
// compile, read into a uint32_t instead.
#pragma once

#ifndef __cplusplus
#error "the virtual board's register headers need C++"
#endif

#include <stdint.h>

#include <type_traits>

namespace vantrel_chip {

uint32_t reg_read(const volatile void* cell, unsigned size);
void reg_write(volatile void* cell, unsigned size, uint32_t value);
uint64_t reg_read_address(const volatile void* cell);
void reg_write_address(volatile void* cell, uint64_t value);

template <typename T>
struct Reg {
    // Only gives the cell its size; the value lives in the model.
    T cell_;

    Reg(const Reg&) = delete;

    operator T() const volatile { return static_cast<T>(reg_read(this, sizeof(T))); }
    // Values of any integer type are taken modulo the register width, as a
    // store to a 32-bit register of the chip does (its `unsigned long` is 32
    // bits wide, the host's is not). The result is a plain reference so that
    // an assignment used as a statement is not a second access.
    template <typename V, typename = std::enable_if_t<std::is_integral_v<V> || std::is_enum_v<V>>>
    Reg& operator=(V v) volatile {
        reg_write(this, sizeof(T), static_cast<T>(v));
        return const_cast<Reg&>(*this);
    }
    Reg& operator=(const volatile Reg& o) volatile { return *this = static_cast<T>(o); }
    template <typename V>
    Reg& operator|=(V v) volatile { return *this = static_cast<T>(static_cast<T>(*this) | static_cast<T>(v)); }
    template <typename V>
    Reg& operator&=(V v) volatile { return *this = static_cast<T>(static_cast<T>(*this) & static_cast<T>(v)); }
    template <typename V>
    Reg& operator^=(V v) volatile { return *this = static_cast<T>(static_cast<T>(*this) ^ static_cast<T>(v)); }
    template <typename V>
    Reg& operator+=(V v) volatile { return *this = static_cast<T>(static_cast<T>(*this) + static_cast<T>(v)); }
    template <typename V>
    Reg& operator-=(V v) volatile { return *this = static_cast<T>(static_cast<T>(*this) - static_cast<T>(v)); }
};

// A DMA address register. On the chip it is a 32-bit word holding a bus
// address; here buffers live at host addresses, so the cell keeps the chip's
// size and offset but carries the whole address to the model. A value cast
// down to 32 bits is taken as given (and is then no usable host address).
struct RegAddr {
    uint32_t cell_;

    RegAddr(const RegAddr&) = delete;

    operator uintptr_t() const volatile { return static_cast<uintptr_t>(reg_read_address(this)); }
    template <typename V, typename = std::enable_if_t<std::is_integral_v<V>>>
    RegAddr& operator=(V v) volatile {
        reg_write_address(this, static_cast<uint64_t>(static_cast<uintptr_t>(v)));
        return const_cast<RegAddr&>(*this);
    }
};

}  // namespace vantrel_chip

using RegAddr = vantrel_chip::RegAddr;
using Reg32 = vantrel_chip::Reg<uint32_t>;
using Reg16 = vantrel_chip::Reg<uint16_t>;
using Reg8 = vantrel_chip::Reg<uint8_t>;

#include "register_access.h"
