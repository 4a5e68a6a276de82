// A text message from the page, as the WebSocket transport reads it.
#include "web/UiFrame.h"
#include "web/WebBridge.h"

#include "FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kavo::fuzz::quietQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QString error;
    const auto frame = kavo::web::decodeUiFrame(QString::fromUtf8(kavo::fuzz::bytes(data, size)), &error);
    if (!frame) return 0;
    kavo::web::readNavigated(*frame);
    kavo::web::WebBridge::summarize(*frame);
    kavo::web::encodeUiFrame(*frame);
    return 0;
}
