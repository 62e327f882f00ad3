// What stations and head office write to each other, read back strictly.
#include <gtest/gtest.h>

#include "uplink/broker_address.hpp"
#include "uplink/messages.hpp"
#include "uplink/price_order.hpp"
#include "uplink/receipt.hpp"
#include "uplink/topics.hpp"

namespace dartline::uplink {
namespace {

// A station id becomes one level of an MQTT topic, so a slash would add a level, and + or # would
// act as wildcards in a subscription. The word chain is refused because it already stands in the
// station's place in dartline/chain/price-orders. The last bad id is made of allowed characters
// but has 33 of them.
TEST(Topics, StationIdsCannotReachAnotherStationsTopics) {
  for (const char* good : {"s1", "north-7", "A_b", "x"}) EXPECT_TRUE(ValidStationId(good)) << good;
  for (const char* bad : {"", "chain", "+", "#", "s/1", "-s", "_s", "s 1", "s\n",
                          "123456789012345678901234567890123"})
    EXPECT_FALSE(ValidStationId(bad)) << bad;
  EXPECT_EQ(SplitTopic("dartline/s1/sales")->station, "s1");
  // No station may be called chain, yet a topic with it must still split.
  EXPECT_EQ(SplitTopic("dartline/chain/price-orders")->kind, "price-orders");
  EXPECT_FALSE(SplitTopic("dartline/s+1/sales"));
  EXPECT_FALSE(SplitTopic("other/s1/sales"));
  EXPECT_FALSE(SplitTopic("dartline/s1"));
}

// The second argument is the port for an address that names none; a port in the address wins, as
// 65535 does over 1883. It must be a whole number from 1 to 65535, so 18x3 is refused and not read
// as 18.
TEST(BrokerAddresses, HostAndAPortThatIsOne) {
  EXPECT_EQ(ParseBrokerAddress("hq.example", 8883)->port, 8883);
  EXPECT_EQ(ParseBrokerAddress("hq.example:1884", 8883)->host, "hq.example");
  EXPECT_EQ(ParseBrokerAddress("10.0.0.1:65535", 1883)->port, 65535);
  for (const char* bad : {"", ":1883", "hq:", "hq:0", "hq:65536", "hq:18x3", "hq:-1"})
    EXPECT_FALSE(ParseBrokerAddress(bad, 1883)) << bad;
}

TEST(StationMessages, RoundTripAndRefuseWhatTheyCannotRead) {
  SaleMessage sale;
  sale.station = "s1";
  sale.seq = 7;
  sale.sale = 42;
  sale.pump = 3;
  sale.nozzle = 2;
  sale.grade = "95";
  sale.price = 179;
  // Volume and price both count hundredths, so 25.00 at 1.79 makes 44.75, written 4475, and the
  // totalizer goes from 100000 to 102500.
  sale.volume = 2500;
  sale.amount = 4475;
  sale.totalBefore = 100000;
  sale.totalAfter = 102500;
  sale.outcome = "completed";
  // One time carries milliseconds and the other none; both must come back equal.
  sale.requestedAt = *ParseTime("2026-12-18T10:00:00.250Z");
  sale.finishedAt = *ParseTime("2026-12-18T10:01:30Z");
  auto back = DecodeStationMessage(Encode(sale));
  ASSERT_TRUE(back.message) << back.error;
  EXPECT_EQ(std::get<SaleMessage>(*back.message), sale);
  sale.refund = 525;  // a prepaid sale that ended below what was paid
  back = DecodeStationMessage(Encode(sale));
  ASSERT_TRUE(back.message) << back.error;
  EXPECT_EQ(std::get<SaleMessage>(*back.message), sale);

  HealthMessage health{"s1", 8, "pump", 3, false, "offline", sale.finishedAt};
  EXPECT_EQ(std::get<HealthMessage>(*DecodeStationMessage(Encode(health)).message), health);

  // A price taken names its order; one set at the station, or sent by a
  // station from before orders were named, has none.
  const PriceTakenMessage taken{"s1", 9, 3, 1, "95", 185, sale.finishedAt, "night-19"};
  EXPECT_EQ(std::get<PriceTakenMessage>(*DecodeStationMessage(Encode(taken)).message), taken);
  auto unnamed = taken;
  unnamed.order.clear();
  // An empty order leaves the field out altogether, so the message reads like one from an older
  // station.
  EXPECT_EQ(Encode(unnamed).find("order"), std::string::npos);
  const std::string older =
      R"({"type":"price","station":"s1","seq":9,"pump":3,"nozzle":1,"grade":"95","price":185,)"
      R"("takenAt":"2026-12-18T10:01:30.000Z"})";
  EXPECT_EQ(std::get<PriceTakenMessage>(*DecodeStationMessage(older).message), unnamed);
  // A missing order is accepted, but one of the wrong type is not: the number 7 refuses the
  // message instead of passing for a price set at the station.
  EXPECT_FALSE(DecodeStationMessage(R"({"type":"price","station":"s1","seq":9,"pump":3,)"
                                    R"("nozzle":1,"grade":"95","price":185,)"
                                    R"("takenAt":"2026-12-18T10:01:30.000Z","order":7})")
                   .message);

  // Newer stations may add fields; a head office reads on.
  auto extra = Encode(taken);
  // Position 1 is just past the opening brace, so the text stays valid JSON.
  extra.insert(1, "\"newField\":1,");
  EXPECT_TRUE(DecodeStationMessage(extra).message);

  // The last three are whole but for one value each: a seq of 0, where numbers start at 1, a kind
  // that does not exist, and a time that is no time.
  for (
      const char* bad : {
          "",
          "[]",
          "not json",
          R"({"type":"sale","station":"s1"})",
          R"({"type":"sale","station":"s1","seq":1,"sale":"42"})",
          R"({"type":"teleport","station":"s1","seq":1})",
          R"({"type":"health","station":"s1","seq":0,"kind":"line","id":1,"up":true,"state":"","at":"2026-12-18T10:00:00Z"})",
          R"({"type":"health","station":"s1","seq":1,"kind":"moon","id":1,"up":true,"state":"","at":"2026-12-18T10:00:00Z"})",
          R"({"type":"price","station":"s1","seq":1,"pump":1,"nozzle":1,"grade":"95","price":1,"takenAt":"yesterday"})",
      })
    EXPECT_FALSE(DecodeStationMessage(bad).message) << bad;
}

// Neighbouring numbers join into one inclusive range, so 1, 2, 3, 5, 7, 8 become 1 to 3, 5 to 5
// and 7 to 8. A lone number is a range with equal ends.
TEST(Receipts, RoundTripInAsFewRangesAsTheSeqsMake) {
  const auto at = *ParseTime("2026-12-19T00:00:00.250Z");
  const auto receipts = MakeReceipts("s1", {1, 2, 3, 5, 7, 8}, at);
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].seqs, (std::vector<SeqRange>{{1, 3}, {5, 5}, {7, 8}}));
  // The exact text is compared, so a change to the key order or to the time's milliseconds shows
  // here.
  EXPECT_EQ(Encode(receipts[0]),
            R"({"at":"2026-12-19T00:00:00.250Z","seqs":[[1,3],[5,5],[7,8]],"station":"s1"})");
  EXPECT_EQ(DecodeReceipt(Encode(receipts[0])).receipt, receipts[0]);

  // Every other number: one range each, split so that each receipt can be read.
  std::set<std::int64_t> sparse;
  // The odd numbers up to twice the limit plus 2 are one more than the limit. With a limit of 3
  // they would be 1, 3, 5 and 7: three ranges fill the first receipt, and 7, twice 3 plus 1, opens
  // the second.
  for (std::int64_t i = 1; i <= 2 * static_cast<std::int64_t>(kMaxReceiptRanges) + 2; i += 2)
    sparse.insert(i);
  const auto split = MakeReceipts("s1", sparse, at);
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0].seqs.size(), kMaxReceiptRanges);
  for (const auto& r : split) EXPECT_TRUE(DecodeReceipt(Encode(r)).receipt);
  EXPECT_EQ(split[1].seqs.front().first, 2 * static_cast<std::int64_t>(kMaxReceiptRanges) + 1);

  // Unknown fields are read past; topic and station must be this station's.
  const std::string wider =
      R"({"station":"s1","seqs":[[4,4]],"at":"2026-12-19T00:00:00Z","by":"hq"})";
  // The topic's station, the payload's station and the reader's own must all agree, and the topic
  // must be of the receipts kind. Each of the three refusals below breaks one of these rules with
  // the same payload.
  EXPECT_TRUE(ReadReceipt("dartline/s1/receipts", wider, "s1").receipt);
  EXPECT_FALSE(ReadReceipt("dartline/s2/receipts", wider, "s2").receipt);
  EXPECT_FALSE(ReadReceipt("dartline/s2/receipts", wider, "s1").receipt);
  EXPECT_FALSE(ReadReceipt("dartline/s1/sales", wider, "s1").receipt);
}

// One bad range refuses the whole receipt, never just that range. A station sends again what was
// not receipted, so a receipt read in part or wrongly could make it drop a sale that head office
// does not hold.
TEST(Receipts, AnythingAmissIsRefusedWhole) {
  std::string tooMany = R"({"station":"s1","at":"2026-12-19T00:00:00Z","seqs":[)";
  // Only even numbers are used, as [2,2],[4,4], so the ranges are ascending and apart, and their
  // count, one above the limit, is the only thing wrong.
  for (std::size_t i = 1; i <= kMaxReceiptRanges + 1; ++i) {
    const auto n = std::to_string(2 * i);
    tooMany.append("[").append(n).append(",").append(n).append("],");
  }
  // The loop leaves a comma at the end, which becomes the bracket that closes the list.
  tooMany.back() = ']';
  tooMany += "}";
  // Station and time are good here, so a refusal must come from the seqs.
  const auto with = [](const std::string& seqs) {
    return R"({"station":"s1","at":"2026-12-19T00:00:00Z","seqs":)" + seqs + "}";
  };
  // The largest unsigned 64-bit number, 18446744073709551615, would turn into -1 if it were forced
  // into a signed seq; it must be refused as out of range. The pair 1 to 5 and 5 to 6 fails
  // because both hold 5.
  const struct {
    std::string payload;
    const char* reason;
  } cases[] = {
      {"", "not a JSON object"},
      {"[[1,2]]", "not a JSON object"},
      {R"({"seqs":[[1,2]],"at":"2026-12-19T00:00:00Z"})", "\"station\""},
      {R"({"station":"s/1","seqs":[[1,2]],"at":"2026-12-19T00:00:00Z"})", "\"station\""},
      {R"({"station":"chain","seqs":[[1,2]],"at":"2026-12-19T00:00:00Z"})", "\"station\""},
      {R"({"station":"s1","seqs":[[1,2]]})", "\"at\""},
      {R"({"station":"s1","seqs":[[1,2]],"at":"today"})", "\"at\""},
      {with("[]"), "\"seqs\""},
      {with("[1,2]"), "[first, last]"},
      {with("{\"1\":2}"), "\"seqs\""},
      {with("[[1]]"), "[first, last]"},
      {with("[[1,2,3]]"), "[first, last]"},
      {with("[[1,\"2\"]]"), "[first, last]"},
      {with("[[1,2.5]]"), "[first, last]"},
      {with("[[0,2]]"), "1 <= first <= last"},
      {with("[[-3,2]]"), "1 <= first <= last"},
      {with("[[5,4]]"), "1 <= first <= last"},
      {with("[[1,18446744073709551615]]"), "1 <= first <= last"},
      {with("[[5,6],[1,2]]"), "ascending and apart"},
      {with("[[1,5],[5,6]]"), "ascending and apart"},
      {tooMany, "\"seqs\""},
  };
  for (const auto& c : cases) {
    const auto check = DecodeReceipt(c.payload);
    EXPECT_FALSE(check.receipt) << c.payload;
    EXPECT_NE(check.error.find(c.reason), std::string::npos) << c.payload << " -> " << check.error;
  }
}

// The grades passed in are those the station sells, and an order may name no others. Encoding the
// order and parsing it again must give an equal one, with both times kept.
TEST(PriceOrders, AValidOrderIsReadWhole) {
  const std::vector<std::string> grades{"95", "diesel"};
  const auto check = ParsePriceOrder(
      R"({"order":"night-19","at":"2026-12-19T00:00:00Z","issued":"2026-12-18T17:05:00.250Z","prices":[{"grade":"95","price":185},{"grade":"diesel","price":172}]})",
      grades);
  ASSERT_TRUE(check.order) << check.error;
  EXPECT_EQ(check.order->order, "night-19");
  EXPECT_EQ(check.order->prices, (std::vector<OrderedPrice>{{"95", 185}, {"diesel", 172}}));
  EXPECT_EQ(check.order->at, ParseTime("2026-12-19T00:00:00Z"));
  EXPECT_EQ(check.order->issued, ParseTime("2026-12-18T17:05:00.250Z"));
  EXPECT_EQ(ParsePriceOrder(Encode(*check.order), grades).order, check.order);
  // An order without a time is valid, and its time stays empty instead of being filled in.
  EXPECT_FALSE(
      ParsePriceOrder(R"({"order":"now","prices":[{"grade":"95","price":1}]})", grades).order->at);
}

// The refusal names the order as far as it could be read: a long id is cut
// at a character's start, never inside one, so the refusal can be sent.
TEST(PriceOrders, ALongIdIsCutWholeCharactersForTheRefusal) {
  const std::string id = std::string(63, 'a') + "\xC3\xA9" + "z";  // the 64th byte inside "é"
  // A cut at 64 bytes would keep the first of the two bytes of "é", which is not valid UTF-8 and
  // cannot go into JSON. The cut therefore falls back to 63 bytes.
  const auto check = ParsePriceOrder(R"({"order":")" + id + R"(","prices":[]})", {"95"});
  ASSERT_FALSE(check.order);
  EXPECT_EQ(check.orderId, std::string(63, 'a'));
  EXPECT_NO_THROW(Encode(PriceRefusedMessage{"s1", 1, check.orderId, check.error, Clock::now()}));
}

// A good price beside a bad one is not taken: 95 at 185 is refused along with the unknown grade
// 98, so a station never changes just some of its prices.
TEST(PriceOrders, AnythingAmissRefusesTheWholeOrder) {
  const std::vector<std::string> grades{"95", "diesel"};
  // Unlike station messages and receipts, an order with an unknown field is refused, both at the
  // top and inside a price. A field such as pumps would narrow the order, and reading past it
  // would set the price more widely than was asked.
  const struct {
    const char* payload;
    const char* reason;
  } cases[] = {
      {"{", "not a JSON object"},
      {R"({"prices":[{"grade":"95","price":185}]})", "\"order\""},
      {R"({"order":"","prices":[{"grade":"95","price":185}]})", "\"order\""},
      {R"({"order":"a b","prices":[{"grade":"95","price":185}]})", "\"order\""},
      {R"({"order":"o","prices":[]})", "\"prices\""},
      {R"({"order":"o","prices":{"95":185}})", "\"prices\""},
      {R"({"order":"o","pumps":[1],"prices":[{"grade":"95","price":185}]})",
       "unknown field \"pumps\""},
      {R"({"order":"o","prices":[{"grade":"95","price":185,"pump":2}]})", "each price"},
      {R"({"order":"o","prices":[{"grade":"95","price":1.85}]})", "each price"},
      {R"({"order":"o","prices":[{"grade":"95","price":"185"}]})", "each price"},
      {R"({"order":"o","prices":[{"grade":"95","price":185},{"grade":"98","price":190}]})",
       "no grade \"98\""},
      {R"({"order":"o","prices":[{"grade":"95","price":0}]})", "outside"},
      {R"({"order":"o","prices":[{"grade":"95","price":-5}]})", "outside"},
      {R"({"order":"o","prices":[{"grade":"95","price":1000000}]})", "outside"},
      {R"({"order":"o","prices":[{"grade":"95","price":18446744073709551615}]})", "outside"},
      {R"({"order":"o","prices":[{"grade":"95","price":185},{"grade":"95","price":186}]})",
       "twice"},
      {R"({"order":"o","at":"midnight","prices":[{"grade":"95","price":185}]})", "\"at\""},
      {R"({"order":"o","at":12,"prices":[{"grade":"95","price":185}]})", "\"at\""},
      {R"({"order":"o","issued":"yesterday","prices":[{"grade":"95","price":185}]})", "\"issued\""},
  };
  for (const auto& c : cases) {
    const auto check = ParsePriceOrder(c.payload, grades);
    EXPECT_FALSE(check.order) << c.payload;
    EXPECT_NE(check.error.find(c.reason), std::string::npos) << c.payload << " -> " << check.error;
  }
  // The prices are bad but the id was readable, so it is still returned for the refusal to name.
  EXPECT_EQ(ParsePriceOrder(R"({"order":"o-1","prices":[]})", grades).orderId, "o-1");
}

}  // namespace
}  // namespace dartline::uplink
