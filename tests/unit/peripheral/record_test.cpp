// The peripheral record: name forms, type mapping, HID typing and the
// registration test, on a simulated HID bus.
#include <gtest/gtest.h>

#include <memory>

#include "peripheral/hid_layer.h"
#include "peripheral/hid_text.h"
#include "peripheral/peripheral.h"
#include "support/simulated_drawer.h"

namespace tavix::peripheral {
namespace {

Peripheral record(std::int32_t tavixId, std::string vendor, std::string product)
{
    Peripheral p;
    p.TavixId = tavixId;
    p.VendorId = std::move(vendor);
    p.ProductId = std::move(product);
    return p;
}

TEST(NameForms, BuiltFromTheIdsAsTheyStand)
{
    struct Case {
        std::int32_t tavixId;
        std::string vendor, product;
        std::string vidPid, stored, queue, printQueue;
    };
    const Case cases[] = {
        {17, "1a2b", "3c4d", "1a2b:3c4d", "1a2b3c4d", "17-1a2b-3c4d", "1a2b-3c4d"},
        // Upper case stays upper case: a different name than the lower-case listing.
        {17, "04B8", "0E15", "04B8:0E15", "04B80E15", "17-04B8-0E15", "04B8-0E15"},
        {-3, "0000", "0000", "0000:0000", "00000000", "-3-0000-0000", "0000-0000"},
        {0, "", "", ":", "", "0--", "-"},
    };
    for (const Case& c : cases) {
        Peripheral p = record(c.tavixId, c.vendor, c.product);
        SCOPED_TRACE(c.vendor + ":" + c.product);
        EXPECT_EQ(p.GetVidPid(), c.vidPid);
        EXPECT_EQ(p.storedIdentifier(), c.stored);
        EXPECT_EQ(p.GetQueue(), c.queue);
        EXPECT_EQ(p.printQueueName(), c.printQueue);
    }
}

TEST(PeripheralType, ExactMatchOfTheTable)
{
    const std::pair<std::string, std::string> cases[] = {
        {"cash_drawer", "CASH_DRAWER"},
        {"barcode_printer", "BARCODE_PRINTER"},
        {"receipt_printer", "RECEIPT_PRINTER"},
        {"regular_printer", "REGULAR_PRINTER"},
        {"", "unknown_type"},
        {"HID", "unknown_type"},
        {"LP", "unknown_type"},
        {"Cash_drawer", "unknown_type"},
        {"cash_drawer ", "unknown_type"},
        {std::string("cash_drawer\0", 12), "unknown_type"},
    };
    for (const auto& [indicator, apiType] : cases) {
        Peripheral p;
        p.TypeIndicator = indicator;
        EXPECT_EQ(p.getPeripheralType(), apiType) << "indicator '" << indicator << "'";
    }
}

TEST(IsRegistered, ExactEntryOfTheList)
{
    Peripheral p = record(17, "1a2b", "3c4d");
    config::Config config;
    EXPECT_FALSE(p.IsRegistered(config));
    config.Peripherals = {"1A2B3C4D", "1a2b3c4", "17-1a2b-3c4d", " 1a2b3c4d"};
    EXPECT_FALSE(p.IsRegistered(config));
    config.Peripherals.push_back("1a2b3c4d");
    EXPECT_TRUE(p.IsRegistered(config));
    config.Peripherals.push_back("1a2b3c4d");
    EXPECT_TRUE(p.IsRegistered(config));
}

TEST(SetDeviceLP, TypesAsReceiptPrinterWhateverItWas)
{
    Peripheral p = record(1, "1a2b", "3c4d");
    p.TypeIndicator = "cash_drawer";
    p.IsCashDrawer = true;
    p.Name = "kept";
    p.SetDeviceLP();
    EXPECT_EQ(p.TypeIndicator, "receipt_printer");
    EXPECT_TRUE(p.CanPrint);
    EXPECT_FALSE(p.IsCashDrawer);
    EXPECT_EQ(p.Name, "kept");
}

TEST(ParseUsbId, HexOfAtMostSixteenBits)
{
    const std::pair<std::string, std::optional<std::uint16_t>> cases[] = {
        {"1a2b", 0x1a2b}, {"04B8", 0x04b8}, {"ffff", 0xffff}, {"0", 0},      {"00000001", 1},
        {"10000", {}},    {"", {}},         {"0x12", {}},     {"-1", {}},    {"+1", {}},
        {"12g4", {}},     {" 12", {}},      {"12 ", {}},      {"fffff", {}}, {"99999999999999999999", {}},
    };
    for (const auto& [text, value] : cases) {
        auto parsed = parseUsbId(text);
        if (value) {
            ASSERT_TRUE(parsed) << text << ": " << parsed.error().text();
            EXPECT_EQ(*parsed, *value) << text;
        } else {
            EXPECT_FALSE(parsed) << text;
        }
    }
    EXPECT_EQ(parseUsbId("zz").error().text(), "parsing \"zz\": invalid syntax");
    EXPECT_EQ(parseUsbId("10000").error().text(), "parsing \"10000\": value out of range");
}

TEST(WideToUtf8, ScalarValuesOnly)
{
    EXPECT_EQ(wideToUtf8(nullptr), "");
    EXPECT_EQ(wideToUtf8(L""), "");
    EXPECT_EQ(wideToUtf8(L"Drawer 1"), "Drawer 1");
    const wchar_t mixed[] = {L'K', 0xe6, 0x20ac, 0x1f5a8, 0};
    EXPECT_EQ(wideToUtf8(mixed), "K\xc3\xa6\xe2\x82\xac\xf0\x9f\x96\xa8");
    const wchar_t limits[] = {0x7f, 0x80, 0x7ff, 0x800, 0xffff, 0x10000, 0x10ffff, 0};
    EXPECT_EQ(wideToUtf8(limits), "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf");
    for (wchar_t bad : {static_cast<wchar_t>(0xd800), static_cast<wchar_t>(0xdfff), static_cast<wchar_t>(0x110000),
                        static_cast<wchar_t>(-1)}) {
        const wchar_t text[] = {L'a', bad, L'b', 0};
        EXPECT_EQ(wideToUtf8(text), "") << static_cast<long>(bad);
    }
}

class HidTyping : public ::testing::Test {
protected:
    HidTyping() { tools.hid = bus; }

    Peripheral drawerRecord(std::string vendor = "1a2b", std::string product = "3c4d")
    {
        return record(17, std::move(vendor), std::move(product));
    }

    std::shared_ptr<test::SimulatedDrawer> bus = std::make_shared<test::SimulatedDrawer>(0x1a2b, 0x3c4d, "Drawer X");
    PeripheralTools tools;
};

TEST_F(HidTyping, FoundInterfaceTypesTheRecordAsDrawer)
{
    Peripheral p = drawerRecord("1A2B", "3C4D");
    p.Name = "from lsusb";
    p.CanPrint = true;
    p.TypeIndicator = "HID";
    ASSERT_TRUE(p.IsHID(tools));
    auto typed = p.SetDeviceHID(tools);
    ASSERT_TRUE(typed) << typed.error().text();
    EXPECT_TRUE(*typed);
    EXPECT_EQ(p.Name, "Drawer X");
    EXPECT_EQ(p.TypeIndicator, "cash_drawer");
    EXPECT_FALSE(p.CanPrint);
    EXPECT_TRUE(p.IsCashDrawer);
    EXPECT_EQ(p.Device.vendor_id, 0x1a2b);
    EXPECT_EQ(p.Device.product_id, 0x3c4d);
    EXPECT_EQ(p.Device.serial_number, "SIM0001");
    EXPECT_EQ(p.getPeripheralType(), "CASH_DRAWER");
}

TEST_F(HidTyping, FirstOfSeveralInterfacesWins)
{
    HidDeviceInfo second;
    second.path = "second";
    second.vendor_id = 0x1a2b;
    second.product_id = 0x3c4d;
    second.product_string = "Other";
    bus->addInterface(second);
    Peripheral p = drawerRecord();
    ASSERT_TRUE(p.SetDeviceHID(tools));
    EXPECT_EQ(p.Name, "Drawer X");
    EXPECT_NE(p.Device.path, "second");
    EXPECT_EQ(p.HIDInfo(tools)->product_string, "Drawer X");
}

TEST_F(HidTyping, NothingFoundLeavesTheRecordAlone)
{
    Peripheral p = drawerRecord("1a2b", "9999");
    p.TypeIndicator = "HID";
    p.Name = "from event";
    Peripheral before = p;
    auto info = p.HIDInfo(tools);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().text(), "can't find hid. vendor id: 1a2b");
    EXPECT_FALSE(p.IsHID(tools));
    auto typed = p.SetDeviceHID(tools);
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().text(), "device not found");
    EXPECT_EQ(p.TypeIndicator, before.TypeIndicator);
    EXPECT_EQ(p.Name, before.Name);
    EXPECT_FALSE(p.IsCashDrawer);
    EXPECT_FALSE(p.CanPrint);
    EXPECT_EQ(p.getPeripheralType(), "unknown_type");
}

TEST_F(HidTyping, ParseErrorsComeFirstVendorBeforeProduct)
{
    const struct {
        std::string vendor, product, error;
    } cases[] = {
        {"xyz", "zz", "parsing \"xyz\": invalid syntax"},
        {"1a2b", "10000", "parsing \"10000\": value out of range"},
        {"", "3c4d", "parsing \"\": invalid syntax"},
    };
    for (const auto& c : cases) {
        Peripheral p = drawerRecord(c.vendor, c.product);
        EXPECT_EQ(p.HIDInfo(tools).error().text(), c.error);
        EXPECT_EQ(p.SetDeviceHID(tools).error().text(), c.error);
        EXPECT_FALSE(p.IsHID(tools));
        EXPECT_EQ(p.TypeIndicator, "");
    }
}

TEST_F(HidTyping, ZeroIdsMatchEveryInterface)
{
    Peripheral p = drawerRecord("0000", "0000");
    EXPECT_TRUE(p.IsHID(tools));
    bus->unplug();
    EXPECT_FALSE(p.IsHID(tools));
}

TEST_F(HidTyping, EntryWithZeroIdIsNotHid)
{
    auto odd = std::make_shared<test::SimulatedDrawer>(0x0000, 0x3c4d);
    Peripheral p = drawerRecord("0", "3c4d");
    tools.hid = odd;
    EXPECT_TRUE(p.HIDInfo(tools));
    EXPECT_FALSE(p.IsHID(tools));
}

TEST_F(HidTyping, LookupsNeverOpenTheDevice)
{
    Peripheral p = drawerRecord();
    (void)p.IsHID(tools);
    (void)p.SetDeviceHID(tools);
    EXPECT_EQ(bus->opens(), 0);
}

}  // namespace
}  // namespace tavix::peripheral
