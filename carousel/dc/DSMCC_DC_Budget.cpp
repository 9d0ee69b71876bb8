// DSMCC_DC_Budget.cpp - the memory budgets of carousel handles: every byte a
// handle allocates for its modules (block maps, assembly buffers, inflation
// output, published data) is counted against the handle's limit and, when a
// shared budget is set, against the limits of all handles together.
#include <limits>

#include "carousel/dc/DSMCC_DC.h"
#include "carousel/dc/DSMCC_DC_internal.h"

namespace {

uint64_t CarouselLimit(const DSMCCDC_HANDLE* handle) {
    uint64_t limit = handle->budget
                         ? handle->budget->perCarouselLimit.load(std::memory_order_relaxed)
                         : handle->budgetLimit;
    // A module counts its bytes in 32 bits: no handle holds 4 GiB or more.
    return limit < 0xFFFFFFFFu ? limit : 0xFFFFFFFFu;
}

size_t Clamp(uint64_t value) {
    return value < std::numeric_limits<size_t>::max() ? static_cast<size_t>(value)
                                                      : std::numeric_limits<size_t>::max();
}

}  // namespace

void DSMCCDC_InitBudget(DSMCCDC_BUDGET* budget, uint64_t perCarouselLimit, uint64_t totalLimit) {
    if (!budget) return;
    budget->perCarouselLimit.store(Clamp(perCarouselLimit));
    budget->totalLimit.store(Clamp(totalLimit));
    budget->held.store(0);
    budget->refusedModules.store(0);
}

bool DSMCCDC_TakeBudget(DSMCCDC_BUDGET* budget, size_t bytes) {
    if (!budget || bytes == 0) return true;
    const size_t total = budget->totalLimit.load(std::memory_order_relaxed);
    size_t held = budget->held.load(std::memory_order_relaxed);
    do {
        if (bytes > total || held > total - bytes) return false;
    } while (!budget->held.compare_exchange_weak(held, held + bytes));
    return true;
}

void DSMCCDC_GiveBudget(DSMCCDC_BUDGET* budget, size_t bytes) {
    if (budget && bytes > 0) budget->held.fetch_sub(bytes);
}

void DSMCCDC_SetBudget(DSMCCDC_HANDLE* handle, DSMCCDC_BUDGET* budget) {
    if (!handle || handle->budget == budget) return;
    // What the handle holds moves to the new budget, even past its limit:
    // the bytes are allocated already.
    // (A handle never holds more than its 32-bit limit, so the count fits.)
    const size_t held = static_cast<size_t>(handle->budgetHeld) + Clamp(handle->overheadHeld);
    if (handle->budget) handle->budget->held.fetch_sub(held);
    if (budget) budget->held.fetch_add(held);
    handle->budget = budget;
}

void DSMCCDC_CountOverhead(DSMCCDC_HANDLE* handle, int64_t bytes) {
    if (!handle || bytes == 0) return;
    if (bytes < 0 && static_cast<uint64_t>(-bytes) > handle->overheadHeld)
        bytes = -static_cast<int64_t>(handle->overheadHeld);
    handle->overheadHeld += bytes;
    if (!handle->budget) return;
    if (bytes > 0) {
        handle->budget->held.fetch_add(Clamp(static_cast<uint64_t>(bytes)));
    } else {
        handle->budget->held.fetch_sub(Clamp(static_cast<uint64_t>(-bytes)));
    }
}

void DSMCCDC_SetMemoryLimit(DSMCCDC_HANDLE* handle, uint64_t perCarouselLimit) {
    if (handle) handle->budgetLimit = perCarouselLimit;
}

bool DSMCCDC_Reserve(DSMCCDC_HANDLE* handle, DSMCCDC_MODULE* m, uint64_t bytes) {
    if (bytes == 0) return true;
    const uint64_t limit = CarouselLimit(handle);
    if (bytes > limit || handle->budgetHeld > limit - bytes) return false;
    if (handle->budget && !DSMCCDC_TakeBudget(handle->budget, Clamp(bytes))) return false;
    handle->budgetHeld += bytes;
    m->budgetBytes += static_cast<uint32_t>(bytes);
    return true;
}

void DSMCCDC_Release(DSMCCDC_HANDLE* handle, DSMCCDC_MODULE* m, uint64_t bytes) {
    if (bytes > m->budgetBytes) bytes = m->budgetBytes;
    if (bytes == 0) return;
    m->budgetBytes -= static_cast<uint32_t>(bytes);
    handle->budgetHeld -= bytes;
    if (handle->budget) handle->budget->held.fetch_sub(static_cast<size_t>(bytes));
}

void DSMCCDC_DropDataIndex(DSMCCDC_HANDLE* handle, DSMCCDC_MODULE* m) {
    if (!m->dataIndex) return;
    handle->freeFunc(m->dataIndex);
    m->dataIndex = nullptr;
    --handle->dataIndexCount;
    DSMCCDC_Release(handle, m, m->dataIndexBytes);
    m->dataIndexBytes = 0;
}

bool DSMCCDC_DropDataIndexes(DSMCCDC_HANDLE* handle) {
    // Counted, so that refusals in a budget without indexes cost nothing.
    if (handle->dataIndexCount == 0) return false;
    for (uint32_t i = 0; i < handle->moduleCount; ++i)
        DSMCCDC_DropDataIndex(handle, &handle->moduleTable[i]);
    return true;
}

uint8_t* DSMCCDC_AllocDataIndex(DSMCCDC_HANDLE* handle, uint32_t moduleIndex, uint32_t bytes) {
    if (!handle || moduleIndex >= handle->moduleCount || bytes == 0) return nullptr;
    DSMCCDC_MODULE* m = &handle->moduleTable[moduleIndex];
    DSMCCDC_DropDataIndex(handle, m);
    if (!m->data || !DSMCCDC_Reserve(handle, m, bytes)) return nullptr;
    m->dataIndex = static_cast<uint8_t*>(handle->allocFunc(bytes));
    if (!m->dataIndex) {
        DSMCCDC_Release(handle, m, bytes);
        return nullptr;
    }
    m->dataIndexBytes = bytes;
    ++handle->dataIndexCount;
    return m->dataIndex;
}

void DSMCCDC_RefuseModule(DSMCCDC_HANDLE* handle, uint32_t moduleIndex) {
    DSMCCDC_MODULE* m = &handle->moduleTable[moduleIndex];
    m->refused = 1;
    ++handle->refusedModuleCount;
    if (handle->budget) handle->budget->refusedModules.fetch_add(1);
    if (handle->moduleRefusedCallback) {
        handle->moduleRefusedCallback(handle->hookContext, m->moduleId);
    } else if (handle->moduleTimeoutCallback) {
        handle->moduleTimeoutCallback(handle->hookContext, m->moduleId);
    }
}
