#include "storage_harness.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <stdexcept>

#include <mivo/core.h>
#include <storage/storage_service.h>

#include "hal_machine.h"
#include "sd_host_fake.h"

namespace storage_test {

std::string shell(const std::string& command) {
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed: " + command);
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    int status = ::pclose(pipe);
    if (status != 0) throw std::runtime_error("command failed: " + command + "\n" + out);
    return out;
}

CardImage::CardImage() {
    char pattern[] = "/tmp/storage_test_XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (!made) throw std::runtime_error("mkdtemp failed");
    dir_ = made;
    path_ = dir_ + "/card.img";
}

CardImage::~CardImage() {
    sd_fake::remove();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void CardImage::create_product(const std::string& size) {
    shell(std::string(VANTREL_CARD_TOOL) + " create " + path_ + " --size " + size + " --force");
}

void CardImage::create_blank(uint64_t sectors) {
    std::filesystem::remove(path_);
    FILE* f = fopen(path_.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot create " + path_);
    fclose(f);
    std::filesystem::resize_file(path_, sectors * 512);
}

std::string CardImage::tool(const std::string& arguments) const {
    return shell(std::string(VANTREL_CARD_TOOL) + " " + arguments);
}

Result run(const CardImage* card, const std::function<void(Storage*)>& body) {
    if (card) {
        sd_fake::insert(card->path());
    } else {
        sd_fake::remove();
    }
    hal_test::RunOptions options;
    options.stack_size = 16384;
    auto result = hal_test::run([&] {
        MivoThread* service = mivo_thread_alloc_service("StorageSrv", 8192, storage_srv, nullptr);
        mivo_thread_set_appid(service, "storage");
        mivo_thread_start(service);
        Storage* storage = static_cast<Storage*>(mivo_record_open(RECORD_STORAGE));
        body(storage);
        mivo_record_close(RECORD_STORAGE);
    }, options);
    return {result.reason, result.log};
}

namespace {
int32_t app_thread(void* context) {
    (*static_cast<const std::function<void()>*>(context))();
    return 0;
}
}  // namespace

void run_as_app(const char* appid, const std::function<void()>& body) {
    MivoThread* thread = mivo_thread_alloc_ex("TestApp", 16384, app_thread, const_cast<std::function<void()>*>(&body));
    mivo_thread_set_appid(thread, appid);
    mivo_thread_start(thread);
    mivo_thread_join(thread);
    mivo_thread_free(thread);
}

}  // namespace storage_test
