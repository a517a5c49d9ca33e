// The project's own report-descriptor parser against the Windows HID parser
// (Wine's HidP_GetCaps / HidP_GetSpecificValueCaps, through the backend):
// for every descriptor the rig hands out, both must count the same top-level
// collection and the same output value capabilities.  The Linux backend
// matches boards with the parser, the Windows one with hid.dll, so a
// disagreement would make a board a bootloader on one system only.
#include "platform/hid.h"
#include "platform/hid_descriptor.h"
#include "tests/wine/rig_fixture.h"

#include <vector>

namespace {

struct DescriptorCase {
    const char* description;
    uint16_t product_id;  // of the interface Windows lists
};

const DescriptorCase every_descriptor[] = {
    {"alpha", 0x0478},
    {"maxalpha", 0x0478},
    {"bravo", 0x0478},
    {"maxbravo", 0x0478},
    {"kilo", 0x0478},
    {"lima", 0x0478},
    {"model1f", 0x0478},
    {"mike", 0x0478},
    {"lima21", 0x0478},
    {"bravo,value_usage=0x2C", 0x0478},
    {"alpha,value_caps=2", 0x0478},
    {"kilo,value_caps=2", 0x0478},
    {"mike,value_caps=0", 0x0478},
    {"lima,collection_usage=0x22", 0x0478},
    {"maxbravo,usage_page=0xFF00", 0x0478},
    {"bravo,start=running,run=hid", 0x0482},
    {"lima,start=running,run=hid,run_pid=0x0488", 0x0488},
    {"keyboard", 0xC31C},
    {"hid", 0x5678},
    {"hid,vid=0x1209,pid=0x0001,page=0x000C,usage=0x01", 0x0001},
};

}  // namespace

class DescriptorsOnTheRig : public OnTheRig {};

TEST_F(DescriptorsOnTheRig, ParserAgreesWithTheWindowsParserOnEveryRigDescriptor)
{
    std::vector<int> ids;
    for (const DescriptorCase& c : every_descriptor) ids.push_back(add(c.description));
    for (size_t i = 0; i < ids.size(); i++) {
        const DescriptorCase& c = every_descriptor[i];
        SCOPED_TRACE(c.description);
        std::string path = rig::wait_for_interface(ids[i], c.product_id);
        ASSERT_FALSE(path.empty());
        std::vector<uint8_t> raw = rig::report_descriptor(rig::hidraw(ids[i]));
        ASSERT_FALSE(raw.empty()) << "the rig's descriptor could not be read";

        hid_descriptor_info parsed;
        ASSERT_EQ(hid_descriptor_parse(raw.data(), raw.size(), &parsed), HID_DESC_OK);
        plat_hid* dev = plat_hid_open(path, nullptr);
        ASSERT_NE(dev, nullptr);
        plat_hid_caps windows;
        ASSERT_EQ(plat_hid_capabilities(dev, &windows), PLAT_OK);
        plat_hid_close(dev);

        EXPECT_EQ(parsed.caps.usage_page, windows.usage_page);
        EXPECT_EQ(parsed.caps.usage, windows.usage);
        EXPECT_EQ(parsed.caps.output_value_caps, windows.output_value_caps);
        if (windows.output_value_caps > 0) {
            EXPECT_EQ(parsed.caps.first_output_value_usage, windows.first_output_value_usage);
        }
    }
}
