// Go-compatible conversions: integers, floats (shortest and fixed forms laid out as Go's strconv
// lays them out), booleans and quoting.
#include "core/strconv.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/panic.h"
#include "core/utf8.h"

namespace ks::core {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
using utf8::AppendRune;
using utf8::DecodeRune;
using utf8::kMaxRune;
using utf8::kRuneError;
using utf8::ValidRune;

// The printable runes of Go's strconv.IsPrint (general categories L, M, N, P, S and U+0020),
// Unicode 15.0, as inclusive ranges.
constexpr std::pair<int32_t, int32_t> kPrintable[] = {
{0x20,0x7E},{0xA1,0xAC},{0xAE,0x377},{0x37A,0x37F},{0x384,0x38A},{0x38C,0x38C},
{0x38E,0x3A1},{0x3A3,0x52F},{0x531,0x556},{0x559,0x58A},{0x58D,0x58F},{0x591,0x5C7},
{0x5D0,0x5EA},{0x5EF,0x5F4},{0x606,0x61B},{0x61D,0x6DC},{0x6DE,0x70D},{0x710,0x74A},
{0x74D,0x7B1},{0x7C0,0x7FA},{0x7FD,0x82D},{0x830,0x83E},{0x840,0x85B},{0x85E,0x85E},
{0x860,0x86A},{0x870,0x88E},{0x898,0x8E1},{0x8E3,0x983},{0x985,0x98C},{0x98F,0x990},
{0x993,0x9A8},{0x9AA,0x9B0},{0x9B2,0x9B2},{0x9B6,0x9B9},{0x9BC,0x9C4},{0x9C7,0x9C8},
{0x9CB,0x9CE},{0x9D7,0x9D7},{0x9DC,0x9DD},{0x9DF,0x9E3},{0x9E6,0x9FE},{0xA01,0xA03},
{0xA05,0xA0A},{0xA0F,0xA10},{0xA13,0xA28},{0xA2A,0xA30},{0xA32,0xA33},{0xA35,0xA36},
{0xA38,0xA39},{0xA3C,0xA3C},{0xA3E,0xA42},{0xA47,0xA48},{0xA4B,0xA4D},{0xA51,0xA51},
{0xA59,0xA5C},{0xA5E,0xA5E},{0xA66,0xA76},{0xA81,0xA83},{0xA85,0xA8D},{0xA8F,0xA91},
{0xA93,0xAA8},{0xAAA,0xAB0},{0xAB2,0xAB3},{0xAB5,0xAB9},{0xABC,0xAC5},{0xAC7,0xAC9},
{0xACB,0xACD},{0xAD0,0xAD0},{0xAE0,0xAE3},{0xAE6,0xAF1},{0xAF9,0xAFF},{0xB01,0xB03},
{0xB05,0xB0C},{0xB0F,0xB10},{0xB13,0xB28},{0xB2A,0xB30},{0xB32,0xB33},{0xB35,0xB39},
{0xB3C,0xB44},{0xB47,0xB48},{0xB4B,0xB4D},{0xB55,0xB57},{0xB5C,0xB5D},{0xB5F,0xB63},
{0xB66,0xB77},{0xB82,0xB83},{0xB85,0xB8A},{0xB8E,0xB90},{0xB92,0xB95},{0xB99,0xB9A},
{0xB9C,0xB9C},{0xB9E,0xB9F},{0xBA3,0xBA4},{0xBA8,0xBAA},{0xBAE,0xBB9},{0xBBE,0xBC2},
{0xBC6,0xBC8},{0xBCA,0xBCD},{0xBD0,0xBD0},{0xBD7,0xBD7},{0xBE6,0xBFA},{0xC00,0xC0C},
{0xC0E,0xC10},{0xC12,0xC28},{0xC2A,0xC39},{0xC3C,0xC44},{0xC46,0xC48},{0xC4A,0xC4D},
{0xC55,0xC56},{0xC58,0xC5A},{0xC5D,0xC5D},{0xC60,0xC63},{0xC66,0xC6F},{0xC77,0xC8C},
{0xC8E,0xC90},{0xC92,0xCA8},{0xCAA,0xCB3},{0xCB5,0xCB9},{0xCBC,0xCC4},{0xCC6,0xCC8},
{0xCCA,0xCCD},{0xCD5,0xCD6},{0xCDD,0xCDE},{0xCE0,0xCE3},{0xCE6,0xCEF},{0xCF1,0xCF3},
{0xD00,0xD0C},{0xD0E,0xD10},{0xD12,0xD44},{0xD46,0xD48},{0xD4A,0xD4F},{0xD54,0xD63},
{0xD66,0xD7F},{0xD81,0xD83},{0xD85,0xD96},{0xD9A,0xDB1},{0xDB3,0xDBB},{0xDBD,0xDBD},
{0xDC0,0xDC6},{0xDCA,0xDCA},{0xDCF,0xDD4},{0xDD6,0xDD6},{0xDD8,0xDDF},{0xDE6,0xDEF},
{0xDF2,0xDF4},{0xE01,0xE3A},{0xE3F,0xE5B},{0xE81,0xE82},{0xE84,0xE84},{0xE86,0xE8A},
{0xE8C,0xEA3},{0xEA5,0xEA5},{0xEA7,0xEBD},{0xEC0,0xEC4},{0xEC6,0xEC6},{0xEC8,0xECE},
{0xED0,0xED9},{0xEDC,0xEDF},{0xF00,0xF47},{0xF49,0xF6C},{0xF71,0xF97},{0xF99,0xFBC},
{0xFBE,0xFCC},{0xFCE,0xFDA},{0x1000,0x10C5},{0x10C7,0x10C7},{0x10CD,0x10CD},{0x10D0,0x1248},
{0x124A,0x124D},{0x1250,0x1256},{0x1258,0x1258},{0x125A,0x125D},{0x1260,0x1288},{0x128A,0x128D},
{0x1290,0x12B0},{0x12B2,0x12B5},{0x12B8,0x12BE},{0x12C0,0x12C0},{0x12C2,0x12C5},{0x12C8,0x12D6},
{0x12D8,0x1310},{0x1312,0x1315},{0x1318,0x135A},{0x135D,0x137C},{0x1380,0x1399},{0x13A0,0x13F5},
{0x13F8,0x13FD},{0x1400,0x167F},{0x1681,0x169C},{0x16A0,0x16F8},{0x1700,0x1715},{0x171F,0x1736},
{0x1740,0x1753},{0x1760,0x176C},{0x176E,0x1770},{0x1772,0x1773},{0x1780,0x17DD},{0x17E0,0x17E9},
{0x17F0,0x17F9},{0x1800,0x180D},{0x180F,0x1819},{0x1820,0x1878},{0x1880,0x18AA},{0x18B0,0x18F5},
{0x1900,0x191E},{0x1920,0x192B},{0x1930,0x193B},{0x1940,0x1940},{0x1944,0x196D},{0x1970,0x1974},
{0x1980,0x19AB},{0x19B0,0x19C9},{0x19D0,0x19DA},{0x19DE,0x1A1B},{0x1A1E,0x1A5E},{0x1A60,0x1A7C},
{0x1A7F,0x1A89},{0x1A90,0x1A99},{0x1AA0,0x1AAD},{0x1AB0,0x1ACE},{0x1B00,0x1B4C},{0x1B50,0x1B7E},
{0x1B80,0x1BF3},{0x1BFC,0x1C37},{0x1C3B,0x1C49},{0x1C4D,0x1C88},{0x1C90,0x1CBA},{0x1CBD,0x1CC7},
{0x1CD0,0x1CFA},{0x1D00,0x1F15},{0x1F18,0x1F1D},{0x1F20,0x1F45},{0x1F48,0x1F4D},{0x1F50,0x1F57},
{0x1F59,0x1F59},{0x1F5B,0x1F5B},{0x1F5D,0x1F5D},{0x1F5F,0x1F7D},{0x1F80,0x1FB4},{0x1FB6,0x1FC4},
{0x1FC6,0x1FD3},{0x1FD6,0x1FDB},{0x1FDD,0x1FEF},{0x1FF2,0x1FF4},{0x1FF6,0x1FFE},{0x2010,0x2027},
{0x2030,0x205E},{0x2070,0x2071},{0x2074,0x208E},{0x2090,0x209C},{0x20A0,0x20C0},{0x20D0,0x20F0},
{0x2100,0x218B},{0x2190,0x2426},{0x2440,0x244A},{0x2460,0x2B73},{0x2B76,0x2B95},{0x2B97,0x2CF3},
{0x2CF9,0x2D25},{0x2D27,0x2D27},{0x2D2D,0x2D2D},{0x2D30,0x2D67},{0x2D6F,0x2D70},{0x2D7F,0x2D96},
{0x2DA0,0x2DA6},{0x2DA8,0x2DAE},{0x2DB0,0x2DB6},{0x2DB8,0x2DBE},{0x2DC0,0x2DC6},{0x2DC8,0x2DCE},
{0x2DD0,0x2DD6},{0x2DD8,0x2DDE},{0x2DE0,0x2E5D},{0x2E80,0x2E99},{0x2E9B,0x2EF3},{0x2F00,0x2FD5},
{0x2FF0,0x2FFB},{0x3001,0x303F},{0x3041,0x3096},{0x3099,0x30FF},{0x3105,0x312F},{0x3131,0x318E},
{0x3190,0x31E3},{0x31F0,0x321E},{0x3220,0xA48C},{0xA490,0xA4C6},{0xA4D0,0xA62B},{0xA640,0xA6F7},
{0xA700,0xA7CA},{0xA7D0,0xA7D1},{0xA7D3,0xA7D3},{0xA7D5,0xA7D9},{0xA7F2,0xA82C},{0xA830,0xA839},
{0xA840,0xA877},{0xA880,0xA8C5},{0xA8CE,0xA8D9},{0xA8E0,0xA953},{0xA95F,0xA97C},{0xA980,0xA9CD},
{0xA9CF,0xA9D9},{0xA9DE,0xA9FE},{0xAA00,0xAA36},{0xAA40,0xAA4D},{0xAA50,0xAA59},{0xAA5C,0xAAC2},
{0xAADB,0xAAF6},{0xAB01,0xAB06},{0xAB09,0xAB0E},{0xAB11,0xAB16},{0xAB20,0xAB26},{0xAB28,0xAB2E},
{0xAB30,0xAB6B},{0xAB70,0xABED},{0xABF0,0xABF9},{0xAC00,0xD7A3},{0xD7B0,0xD7C6},{0xD7CB,0xD7FB},
{0xF900,0xFA6D},{0xFA70,0xFAD9},{0xFB00,0xFB06},{0xFB13,0xFB17},{0xFB1D,0xFB36},{0xFB38,0xFB3C},
{0xFB3E,0xFB3E},{0xFB40,0xFB41},{0xFB43,0xFB44},{0xFB46,0xFBC2},{0xFBD3,0xFD8F},{0xFD92,0xFDC7},
{0xFDCF,0xFDCF},{0xFDF0,0xFE19},{0xFE20,0xFE52},{0xFE54,0xFE66},{0xFE68,0xFE6B},{0xFE70,0xFE74},
{0xFE76,0xFEFC},{0xFF01,0xFFBE},{0xFFC2,0xFFC7},{0xFFCA,0xFFCF},{0xFFD2,0xFFD7},{0xFFDA,0xFFDC},
{0xFFE0,0xFFE6},{0xFFE8,0xFFEE},{0xFFFC,0xFFFD},{0x10000,0x1000B},{0x1000D,0x10026},{0x10028,0x1003A},
{0x1003C,0x1003D},{0x1003F,0x1004D},{0x10050,0x1005D},{0x10080,0x100FA},{0x10100,0x10102},{0x10107,0x10133},
{0x10137,0x1018E},{0x10190,0x1019C},{0x101A0,0x101A0},{0x101D0,0x101FD},{0x10280,0x1029C},{0x102A0,0x102D0},
{0x102E0,0x102FB},{0x10300,0x10323},{0x1032D,0x1034A},{0x10350,0x1037A},{0x10380,0x1039D},{0x1039F,0x103C3},
{0x103C8,0x103D5},{0x10400,0x1049D},{0x104A0,0x104A9},{0x104B0,0x104D3},{0x104D8,0x104FB},{0x10500,0x10527},
{0x10530,0x10563},{0x1056F,0x1057A},{0x1057C,0x1058A},{0x1058C,0x10592},{0x10594,0x10595},{0x10597,0x105A1},
{0x105A3,0x105B1},{0x105B3,0x105B9},{0x105BB,0x105BC},{0x10600,0x10736},{0x10740,0x10755},{0x10760,0x10767},
{0x10780,0x10785},{0x10787,0x107B0},{0x107B2,0x107BA},{0x10800,0x10805},{0x10808,0x10808},{0x1080A,0x10835},
{0x10837,0x10838},{0x1083C,0x1083C},{0x1083F,0x10855},{0x10857,0x1089E},{0x108A7,0x108AF},{0x108E0,0x108F2},
{0x108F4,0x108F5},{0x108FB,0x1091B},{0x1091F,0x10939},{0x1093F,0x1093F},{0x10980,0x109B7},{0x109BC,0x109CF},
{0x109D2,0x10A03},{0x10A05,0x10A06},{0x10A0C,0x10A13},{0x10A15,0x10A17},{0x10A19,0x10A35},{0x10A38,0x10A3A},
{0x10A3F,0x10A48},{0x10A50,0x10A58},{0x10A60,0x10A9F},{0x10AC0,0x10AE6},{0x10AEB,0x10AF6},{0x10B00,0x10B35},
{0x10B39,0x10B55},{0x10B58,0x10B72},{0x10B78,0x10B91},{0x10B99,0x10B9C},{0x10BA9,0x10BAF},{0x10C00,0x10C48},
{0x10C80,0x10CB2},{0x10CC0,0x10CF2},{0x10CFA,0x10D27},{0x10D30,0x10D39},{0x10E60,0x10E7E},{0x10E80,0x10EA9},
{0x10EAB,0x10EAD},{0x10EB0,0x10EB1},{0x10EFD,0x10F27},{0x10F30,0x10F59},{0x10F70,0x10F89},{0x10FB0,0x10FCB},
{0x10FE0,0x10FF6},{0x11000,0x1104D},{0x11052,0x11075},{0x1107F,0x110BC},{0x110BE,0x110C2},{0x110D0,0x110E8},
{0x110F0,0x110F9},{0x11100,0x11134},{0x11136,0x11147},{0x11150,0x11176},{0x11180,0x111DF},{0x111E1,0x111F4},
{0x11200,0x11211},{0x11213,0x11241},{0x11280,0x11286},{0x11288,0x11288},{0x1128A,0x1128D},{0x1128F,0x1129D},
{0x1129F,0x112A9},{0x112B0,0x112EA},{0x112F0,0x112F9},{0x11300,0x11303},{0x11305,0x1130C},{0x1130F,0x11310},
{0x11313,0x11328},{0x1132A,0x11330},{0x11332,0x11333},{0x11335,0x11339},{0x1133B,0x11344},{0x11347,0x11348},
{0x1134B,0x1134D},{0x11350,0x11350},{0x11357,0x11357},{0x1135D,0x11363},{0x11366,0x1136C},{0x11370,0x11374},
{0x11400,0x1145B},{0x1145D,0x11461},{0x11480,0x114C7},{0x114D0,0x114D9},{0x11580,0x115B5},{0x115B8,0x115DD},
{0x11600,0x11644},{0x11650,0x11659},{0x11660,0x1166C},{0x11680,0x116B9},{0x116C0,0x116C9},{0x11700,0x1171A},
{0x1171D,0x1172B},{0x11730,0x11746},{0x11800,0x1183B},{0x118A0,0x118F2},{0x118FF,0x11906},{0x11909,0x11909},
{0x1190C,0x11913},{0x11915,0x11916},{0x11918,0x11935},{0x11937,0x11938},{0x1193B,0x11946},{0x11950,0x11959},
{0x119A0,0x119A7},{0x119AA,0x119D7},{0x119DA,0x119E4},{0x11A00,0x11A47},{0x11A50,0x11AA2},{0x11AB0,0x11AF8},
{0x11B00,0x11B09},{0x11C00,0x11C08},{0x11C0A,0x11C36},{0x11C38,0x11C45},{0x11C50,0x11C6C},{0x11C70,0x11C8F},
{0x11C92,0x11CA7},{0x11CA9,0x11CB6},{0x11D00,0x11D06},{0x11D08,0x11D09},{0x11D0B,0x11D36},{0x11D3A,0x11D3A},
{0x11D3C,0x11D3D},{0x11D3F,0x11D47},{0x11D50,0x11D59},{0x11D60,0x11D65},{0x11D67,0x11D68},{0x11D6A,0x11D8E},
{0x11D90,0x11D91},{0x11D93,0x11D98},{0x11DA0,0x11DA9},{0x11EE0,0x11EF8},{0x11F00,0x11F10},{0x11F12,0x11F3A},
{0x11F3E,0x11F59},{0x11FB0,0x11FB0},{0x11FC0,0x11FF1},{0x11FFF,0x12399},{0x12400,0x1246E},{0x12470,0x12474},
{0x12480,0x12543},{0x12F90,0x12FF2},{0x13000,0x1342F},{0x13440,0x13455},{0x14400,0x14646},{0x16800,0x16A38},
{0x16A40,0x16A5E},{0x16A60,0x16A69},{0x16A6E,0x16ABE},{0x16AC0,0x16AC9},{0x16AD0,0x16AED},{0x16AF0,0x16AF5},
{0x16B00,0x16B45},{0x16B50,0x16B59},{0x16B5B,0x16B61},{0x16B63,0x16B77},{0x16B7D,0x16B8F},{0x16E40,0x16E9A},
{0x16F00,0x16F4A},{0x16F4F,0x16F87},{0x16F8F,0x16F9F},{0x16FE0,0x16FE4},{0x16FF0,0x16FF1},{0x17000,0x187F7},
{0x18800,0x18CD5},{0x18D00,0x18D08},{0x1AFF0,0x1AFF3},{0x1AFF5,0x1AFFB},{0x1AFFD,0x1AFFE},{0x1B000,0x1B122},
{0x1B132,0x1B132},{0x1B150,0x1B152},{0x1B155,0x1B155},{0x1B164,0x1B167},{0x1B170,0x1B2FB},{0x1BC00,0x1BC6A},
{0x1BC70,0x1BC7C},{0x1BC80,0x1BC88},{0x1BC90,0x1BC99},{0x1BC9C,0x1BC9F},{0x1CF00,0x1CF2D},{0x1CF30,0x1CF46},
{0x1CF50,0x1CFC3},{0x1D000,0x1D0F5},{0x1D100,0x1D126},{0x1D129,0x1D172},{0x1D17B,0x1D1EA},{0x1D200,0x1D245},
{0x1D2C0,0x1D2D3},{0x1D2E0,0x1D2F3},{0x1D300,0x1D356},{0x1D360,0x1D378},{0x1D400,0x1D454},{0x1D456,0x1D49C},
{0x1D49E,0x1D49F},{0x1D4A2,0x1D4A2},{0x1D4A5,0x1D4A6},{0x1D4A9,0x1D4AC},{0x1D4AE,0x1D4B9},{0x1D4BB,0x1D4BB},
{0x1D4BD,0x1D4C3},{0x1D4C5,0x1D505},{0x1D507,0x1D50A},{0x1D50D,0x1D514},{0x1D516,0x1D51C},{0x1D51E,0x1D539},
{0x1D53B,0x1D53E},{0x1D540,0x1D544},{0x1D546,0x1D546},{0x1D54A,0x1D550},{0x1D552,0x1D6A5},{0x1D6A8,0x1D7CB},
{0x1D7CE,0x1DA8B},{0x1DA9B,0x1DA9F},{0x1DAA1,0x1DAAF},{0x1DF00,0x1DF1E},{0x1DF25,0x1DF2A},{0x1E000,0x1E006},
{0x1E008,0x1E018},{0x1E01B,0x1E021},{0x1E023,0x1E024},{0x1E026,0x1E02A},{0x1E030,0x1E06D},{0x1E08F,0x1E08F},
{0x1E100,0x1E12C},{0x1E130,0x1E13D},{0x1E140,0x1E149},{0x1E14E,0x1E14F},{0x1E290,0x1E2AE},{0x1E2C0,0x1E2F9},
{0x1E2FF,0x1E2FF},{0x1E4D0,0x1E4F9},{0x1E7E0,0x1E7E6},{0x1E7E8,0x1E7EB},{0x1E7ED,0x1E7EE},{0x1E7F0,0x1E7FE},
{0x1E800,0x1E8C4},{0x1E8C7,0x1E8D6},{0x1E900,0x1E94B},{0x1E950,0x1E959},{0x1E95E,0x1E95F},{0x1EC71,0x1ECB4},
{0x1ED01,0x1ED3D},{0x1EE00,0x1EE03},{0x1EE05,0x1EE1F},{0x1EE21,0x1EE22},{0x1EE24,0x1EE24},{0x1EE27,0x1EE27},
{0x1EE29,0x1EE32},{0x1EE34,0x1EE37},{0x1EE39,0x1EE39},{0x1EE3B,0x1EE3B},{0x1EE42,0x1EE42},{0x1EE47,0x1EE47},
{0x1EE49,0x1EE49},{0x1EE4B,0x1EE4B},{0x1EE4D,0x1EE4F},{0x1EE51,0x1EE52},{0x1EE54,0x1EE54},{0x1EE57,0x1EE57},
{0x1EE59,0x1EE59},{0x1EE5B,0x1EE5B},{0x1EE5D,0x1EE5D},{0x1EE5F,0x1EE5F},{0x1EE61,0x1EE62},{0x1EE64,0x1EE64},
{0x1EE67,0x1EE6A},{0x1EE6C,0x1EE72},{0x1EE74,0x1EE77},{0x1EE79,0x1EE7C},{0x1EE7E,0x1EE7E},{0x1EE80,0x1EE89},
{0x1EE8B,0x1EE9B},{0x1EEA1,0x1EEA3},{0x1EEA5,0x1EEA9},{0x1EEAB,0x1EEBB},{0x1EEF0,0x1EEF1},{0x1F000,0x1F02B},
{0x1F030,0x1F093},{0x1F0A0,0x1F0AE},{0x1F0B1,0x1F0BF},{0x1F0C1,0x1F0CF},{0x1F0D1,0x1F0F5},{0x1F100,0x1F1AD},
{0x1F1E6,0x1F202},{0x1F210,0x1F23B},{0x1F240,0x1F248},{0x1F250,0x1F251},{0x1F260,0x1F265},{0x1F300,0x1F6D7},
{0x1F6DC,0x1F6EC},{0x1F6F0,0x1F6FC},{0x1F700,0x1F776},{0x1F77B,0x1F7D9},{0x1F7E0,0x1F7EB},{0x1F7F0,0x1F7F0},
{0x1F800,0x1F80B},{0x1F810,0x1F847},{0x1F850,0x1F859},{0x1F860,0x1F887},{0x1F890,0x1F8AD},{0x1F8B0,0x1F8B1},
{0x1F900,0x1FA53},{0x1FA60,0x1FA6D},{0x1FA70,0x1FA7C},{0x1FA80,0x1FA88},{0x1FA90,0x1FABD},{0x1FABF,0x1FAC5},
{0x1FACE,0x1FADB},{0x1FAE0,0x1FAE8},{0x1FAF0,0x1FAF8},{0x1FB00,0x1FB92},{0x1FB94,0x1FBCA},{0x1FBF0,0x1FBF9},
{0x20000,0x2A6DF},{0x2A700,0x2B739},{0x2B740,0x2B81D},{0x2B820,0x2CEA1},{0x2CEB0,0x2EBE0},{0x2F800,0x2FA1D},
{0x30000,0x3134A},{0x31350,0x323AF},{0xE0100,0xE01EF},
};

// The first range that starts beyond r is found by binary search, so the range before it is the
// one that can hold r; the table must stay sorted and without overlaps. For 0xAD the search stops
// at {0xAE,0x377}, and the range before ends at 0xAC, so it is not printable.
bool IsPrint(int32_t r) {
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](int32_t v, const std::pair<int32_t, int32_t>& range) { return v < range.first; });
  return it != std::begin(kPrintable) && r <= std::prev(it)->second;
}

// The longest text of one rune as Quote writes it: "\U0010ffff".
constexpr size_t kMaxEscapedRune = 10;

// The text of the rune r, whose bytes as they came are `raw`, as Quote writes it between the
// quotes `quote` (0: none, and then a backslash stands for itself), written to out (room for
// kMaxEscapedRune bytes); its length.
size_t EscapeRune(char* out, int32_t r, std::string_view raw, char quote, bool ascii_only) {
  size_t n = 0;
  auto put = [&](char c) { out[n++] = c; };
  auto hex = [&](char kind, uint32_t v, int digits) {
    put('\\');
    put(kind);
    // Digits go out from the highest: with two digits the shifts are 4 and 0, so 0x1F gives "1f".
    for (int s = 4 * (digits - 1); s >= 0; s -= 4) put(kLowerHex[(v >> s) & 0xF]);
    return n;
  };
  // The width tells a bad byte from a kRuneError that was itself encoded in the text, so the
  // byte's value survives: 0xFF becomes \xff. This test comes before the printable one, which
  // could otherwise copy the bad byte out as it is.
  if (raw.size() == 1 && r == kRuneError) return hex('x', static_cast<unsigned char>(raw[0]), 2);  // not UTF-8
  if (quote != 0 && (r == quote || r == '\\')) {
    put('\\');
    put(static_cast<char>(r));
    return n;
  }
  if (ascii_only ? r < 0x80 && IsPrint(r) : IsPrint(r)) {
    raw.copy(out, raw.size());
    return raw.size();
  }
  // The codes 7 to 13 are contiguous, so the letter is found by its offset: '\n' is 10, offset 3,
  // the 'n' of the string.
  if (r >= '\a' && r <= '\r') {
    put('\\');
    put("abtnvfr"[r - '\a']);
    return n;
  }
  if (r >= 0 && (r < ' ' || r == 0x7F)) return hex('x', static_cast<uint32_t>(r), 2);
  if (!ValidRune(r)) r = kRuneError;
  return r < 0x10000 ? hex('u', static_cast<uint32_t>(r), 4) : hex('U', static_cast<uint32_t>(r), 8);
}

// Whether the byte stands for itself between the quotes `quote` (0: none).
bool StandsForItself(char c, char quote) {
  // Bytes from 0x80 up fail this test whether char is signed or not, so they go through the
  // decoder. The test must accept nothing that EscapeRune would write differently.
  return c >= 0x20 && c < 0x7F && c != quote && (quote == 0 || c != '\\');
}

// The front of s as Quote writes it between the quotes `quote`, written to out while it fits in
// room bytes: runs of bytes that stand for themselves at once, the other runes one by one.
Escaped EscapeFront(char* out, size_t room, std::string_view s, char quote, bool ascii_only) {
  Escaped e{0, 0};
  while (e.taken < s.size()) {
    size_t end = e.taken;
    // Each byte of a run fills exactly one output byte, so the room left also bounds how far the
    // run may reach into the input.
    const size_t most = e.taken + (room - e.written);
    while (end < s.size() && end < most && StandsForItself(s[end], quote)) ++end;
    if (end > e.taken) {
      std::memcpy(out + e.written, s.data() + e.taken, end - e.taken);
      e.written += end - e.taken;
      e.taken = end;
      continue;
    }
    // Decoding sees the whole rest of s, not just what fits in the room, so a rune is never cut by
    // the end of the output buffer.
    auto [r, width] = DecodeRune(s.substr(e.taken));
    char text[kMaxEscapedRune];
    const size_t n = EscapeRune(text, r, s.substr(e.taken, width), quote, ascii_only);
    // A rune goes out whole or not at all. Stopping before it keeps taken and written in step, so
    // the caller can go on from s at taken with a fresh buffer.
    if (n > room - e.written) break;
    std::memcpy(out + e.written, text, n);
    e.written += n;
    e.taken += width;
  }
  return e;
}

std::string QuoteWith(std::string_view s, char quote, bool ascii_only) {
  std::string out;
  // This is the exact size when nothing needs an escape; escapes make the string grow further.
  out.reserve(s.size() + 2);
  out += quote;
  // The chunk must hold at least kMaxEscapedRune bytes. With less room EscapeFront could stop
  // without taking anything, and the loop below would never end.
  char chunk[512];
  while (!s.empty()) {
    const Escaped e = EscapeFront(chunk, sizeof chunk, s, quote, ascii_only);
    out.append(chunk, e.written);
    s.remove_prefix(e.taken);
  }
  out += quote;
  return out;
}

std::string QuoteRuneWith(int32_t r, bool ascii_only) {
  // Replaced before it is encoded, so that raw and r describe the same rune when EscapeRune
  // compares them.
  if (!ValidRune(r)) r = kRuneError;
  std::string raw;
  AppendRune(raw, r);
  char text[kMaxEscapedRune];
  return "'" + std::string(text, EscapeRune(text, r, raw, '\'', ascii_only)) + "'";
}

Error NumError(std::string_view fn, std::string_view s, std::string_view what) {
  std::string msg = "strconv.";
  msg += fn;
  msg += ": parsing ";
  // The input is quoted, so control characters in it cannot break up the message. A typical result
  // is: strconv.ParseInt: parsing "12x": invalid syntax.
  msg += Quote(s);
  msg += ": ";
  msg += what;
  return Error::New(std::move(msg));
}

constexpr std::string_view kSyntax = "invalid syntax";
constexpr std::string_view kRange = "value out of range";

// Sets the bit by which ASCII lower case differs from upper case. The result lies in 'a' to 'z'
// just when c is a letter, and digits stay as they are, so callers may test ranges on it directly.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Go's rule for digit-separating underscores: each one between two digits (or after a base prefix).
bool UnderscoreOK(std::string_view s) {
  // The kind of the last character seen: '^' for the start, '0' for a digit or base prefix, '_'
  // for an underscore, '!' for anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_1F" passes.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // Refuses an underscore at the start, after another underscore or after a non-digit: "_1",
      // "1__0" and "1._5".
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // An underscore must be followed by a digit, so "1_.5" fails here.
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore, as in "12_", is still pending at the end.
  return saw != '_';
}

// The unsigned part of ParseInt/ParseUint; `fn` and `whole` name the call and input in errors.
Result<unsigned long long> ParseUnsigned(std::string_view s, int base, int bits, std::string_view fn,
                                         std::string_view whole, bool* range_error) {
  *range_error = false;
  // ParseInt strips the sign first, so a lone "-" arrives here empty; the message still shows the
  // whole input.
  if (s.empty()) return {0, NumError(fn, whole, kSyntax)};
  bool base0 = base == 0;
  // The text with its prefix is kept for UnderscoreOK, which lets an underscore follow the prefix.
  std::string_view s0 = s;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      // A prefix needs at least one character after it. A bare "0x" is therefore taken as octal,
      // and its 'x' is refused as a digit.
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        // A plain leading zero means octal, so "017" gives 15. For "0" alone nothing is left to
        // read, and n stays 0.
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return {0, NumError(fn, whole, "invalid base " + std::to_string(base))};
  }
  if (bits == 0) {
    bits = 64;
  } else if (bits < 0 || bits > 64) {
    return {0, NumError(fn, whole, "invalid bit size " + std::to_string(bits))};
  }
  const unsigned long long max_u64 = std::numeric_limits<unsigned long long>::max();
  // The smallest n whose product with the base no longer fits in 64 bits. For base 10 it is
  // 1844674407370955162, since ten times that passes 18446744073709551615.
  const unsigned long long cutoff = max_u64 / static_cast<unsigned>(base) + 1;
  // The 64-bit case is apart because shifting a 64-bit value by 64 is undefined.
  const unsigned long long max_val = bits == 64 ? max_u64 : (1ULL << bits) - 1;
  bool underscores = false;
  unsigned long long n = 0;
  for (char c : s) {
    int d;
    // Underscores are skipped here and their places are judged after the loop. With an explicit
    // base they fall through to the syntax error.
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return {0, NumError(fn, whole, kSyntax)};
    }
    // Letters give 10 to 35 whatever the base, so this is where "9" in octal or "g" in hexadecimal
    // is refused.
    if (d >= base) return {0, NumError(fn, whole, kSyntax)};
    // Checked before the multiplication, which would otherwise wrap unnoticed. The rest of the
    // text is not read, so a number too large is a range error even when a bad character follows.
    if (n >= cutoff) {
      *range_error = true;
      return {max_val, NumError(fn, whole, kRange)};
    }
    n *= static_cast<unsigned>(base);
    unsigned long long n1 = n + static_cast<unsigned>(d);
    // The first test catches the addition wrapping past 64 bits, the second a narrower size. With
    // 8 bits "256" reaches 250 + 6, which passes 255, so 255 is returned along with the error.
    if (n1 < n || n1 > max_val) {
      *range_error = true;
      return {max_val, NumError(fn, whole, kRange)};
    }
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) return {0, NumError(fn, whole, kSyntax)};
  return {n, {}};
}

// A decimal digit string d (no leading or trailing zeros) with the decimal point dp places from
// its left end: 0.d * 10^dp. Zero is the empty string with dp 0.
struct Decimal {
  // 1234.5 is "12345" with dp 4, and 0.00012 is "12" with dp -3.
  std::string d;
  int dp = 0;
};

// Reads to_chars' scientific output "d.ddde±x" (or "de±x").
Decimal FromScientific(std::string_view t) {
  Decimal dec;
  // Scientific output of a finite number always has an exponent, so the 'e' is found; the code
  // below relies on it.
  size_t e = t.find('e');
  for (char c : t.substr(0, e)) {
    if (c != '.') dec.d += c;
  }
  int exp = 0;
  // An integer read by from_chars may start with '-' but not with '+', so a plus is stepped over.
  std::from_chars(t.data() + e + (t[e + 1] == '+' ? 2 : 1), t.data() + t.size(), exp);
  // The point moves from behind the first digit to before it, which adds one: "1.25e+03" becomes
  // "125" with dp 4.
  dec.dp = exp + 1;
  while (!dec.d.empty() && dec.d.back() == '0') dec.d.pop_back();
  // Zero arrives as "0e+00", which would leave dp at 1; the struct's form for zero wants 0.
  if (dec.d.empty()) dec.dp = 0;
  return dec;
}

// Reads to_chars' fixed output "iii.fff".
Decimal FromFixed(std::string_view t) {
  Decimal dec;
  size_t dot = t.find('.');
  std::string_view ip = t.substr(0, dot);
  dec.d = std::string(ip);
  if (dot != std::string_view::npos) dec.d += t.substr(dot + 1);
  // The point starts behind the integer digits and moves left by each leading zero removed.
  // "0.0250" starts as "00250" with dp 1, loses two zeros to reach dp -1, and ends as "25".
  dec.dp = static_cast<int>(ip.size());
  size_t lead = dec.d.find_first_not_of('0');
  // All digits are zero, either because the value is zero or because it was rounded away, as 0.001
  // is with two places.
  if (lead == std::string::npos) return {};
  dec.d.erase(0, lead);
  dec.dp -= static_cast<int>(lead);
  while (!dec.d.empty() && dec.d.back() == '0') dec.d.pop_back();
  return dec;
}

// Writes one digit, prec digits after the point and the exponent. Digits beyond prec are dropped
// without rounding, so d must already be rounded to prec + 1 digits.
void FmtE(std::string& out, bool neg, const Decimal& d, int prec, char fmt) {
  if (neg) out += '-';
  int nd = static_cast<int>(d.d.size());
  out += nd != 0 ? d.d[0] : '0';
  if (prec > 0) {
    out += '.';
    int i = 1;
    // The copy stops at the digits there are, and zeros fill the rest: "125" with prec 4 gives
    // "1.2500".
    int m = std::min(nd, prec + 1);
    if (i < m) {
      out.append(d.d, i, m - i);
      i = m;
    }
    for (; i <= prec; i++) out += '0';
  }
  out += fmt;
  // The decimal point of d lies before its first digit but here it is written after it, so the
  // exponent is one less than dp. Zero has no digits and gets exponent 0.
  int exp = nd == 0 ? 0 : d.dp - 1;
  out += exp < 0 ? '-' : '+';
  exp = std::abs(exp);
  // The exponent has at least two digits, as in "e+06"; three are enough for the range of a
  // double.
  if (exp < 10) {
    out += '0';
    out += static_cast<char>('0' + exp);
  } else if (exp < 100) {
    out += static_cast<char>('0' + exp / 10);
    out += static_cast<char>('0' + exp % 10);
  } else {
    out += static_cast<char>('0' + exp / 100);
    out += static_cast<char>('0' + exp / 10 % 10);
    out += static_cast<char>('0' + exp % 10);
  }
}

// Writes prec places after the point. As in FmtE, surplus digits are dropped and not rounded, so d
// must already suit prec.
void FmtF(std::string& out, bool neg, const Decimal& d, int prec) {
  if (neg) out += '-';
  int nd = static_cast<int>(d.d.size());
  if (d.dp > 0) {
    int m = std::min(nd, d.dp);
    out.append(d.d, 0, m);
    // A number whose digits end before the point is filled with zeros: "12" with dp 4 gives
    // "1200".
    for (; m < d.dp; m++) out += '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; i++) {
      // The index in d of the i-th place after the point; it is negative for zeros between the
      // point and the first digit. "25" with dp -1 and prec 3 gives the indices -1, 0 and 1, hence
      // "0.025".
      int j = d.dp + i - 1;
      out += (j >= 0 && j < nd) ? d.d[j] : '0';
    }
  }
}

// The binary parts of v as Go's strconv takes them: mantissa with the implicit bit and the
// unbiased exponent.
void Decompose(double v, int bits, unsigned long long* mant, int* exp) {
  int mantbits = bits == 32 ? 23 : 52;
  int expbits = bits == 32 ? 8 : 11;
  int bias = bits == 32 ? -127 : -1023;
  unsigned long long b;
  if (bits == 32) {
    // The 32-bit layout has to come from a float, since the bits of the double are arranged
    // differently.
    float f = static_cast<float>(v);
    uint32_t b32;
    std::memcpy(&b32, &f, sizeof b32);
    b = b32;
  } else {
    std::memcpy(&b, &v, sizeof b);
  }
  int e = static_cast<int>((b >> mantbits) & ((1ULL << expbits) - 1));
  unsigned long long m = b & ((1ULL << mantbits) - 1);
  // An exponent field of 0 marks zero and the subnormal numbers. They have no implicit bit and
  // share the exponent of field 1, so the field is raised by one instead.
  if (e == 0) {
    e++;
  } else {
    // For 1.0 as a double the field is 1023, so the mantissa is 2^52 and the exponent 0.
    m |= 1ULL << mantbits;
  }
  *mant = m;
  *exp = e + bias;
}

void FmtB(std::string& out, bool neg, unsigned long long mant, int exp, int bits) {
  if (neg) out += '-';
  out += std::to_string(mant);
  out += 'p';
  // The mantissa is written as an integer, so the exponent drops by the number of fraction bits:
  // 1.0 as a double gives "4503599627370496p-52".
  exp -= bits == 32 ? 23 : 52;
  if (exp >= 0) out += '+';
  out += std::to_string(exp);
}

void FmtX(std::string& out, int prec, char fmt, bool neg, unsigned long long mant, int exp, int bits) {
  int mantbits = bits == 32 ? 23 : 52;
  // Decompose gives zero the exponent of the subnormals, which would otherwise be printed.
  if (mant == 0) exp = 0;
  // Puts the implicit bit at bit 60, which leaves 60 bits, or 15 hexadecimal digits, for the
  // fraction in either size.
  mant <<= 60 - mantbits;
  // A subnormal number has no bit there yet. It is shifted up until its first digit is 1, and the
  // exponent falls to match.
  while (mant != 0 && (mant & (1ULL << 60)) == 0) {
    mant <<= 1;
    exp--;
  }
  // With 15 digits or more the whole fraction is shown, so there is nothing to round.
  if (prec >= 0 && prec < 15) {
    unsigned shift = static_cast<unsigned>(prec * 4);
    // The bits that will be cut off, moved up so that exactly half of the last kept digit's unit
    // is 1 << 59 whatever prec is.
    unsigned long long extra = (mant << shift) & ((1ULL << 60) - 1);
    mant >>= 60 - shift;
    // Rounds to nearest, and a tie to even: the low bit of mant lifts an exact half over the limit
    // just when mant is odd. For 1.5 with prec 0, extra is 1 << 59 and mant is 1, so mant becomes
    // 2.
    if ((extra | (mant & 1)) > (1ULL << 59)) mant++;
    mant <<= 60 - shift;
    // Rounding up carried into the next bit, so the number is brought back to a leading 1. The 1.5
    // above ends as "0x1p+01".
    if (mant & (1ULL << 61)) {
      mant >>= 1;
      exp++;
    }
  }
  const char* hex = fmt == 'X' ? "0123456789ABCDEF" : kLowerHex;
  if (neg) out += '-';
  out += '0';
  out += fmt;
  out += static_cast<char>('0' + ((mant >> 60) & 1));
  // Drops the leading digit off the top of the word, so that the next four bits always stand at
  // bits 60 to 63.
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    out += '.';
    // Without a precision, digits are written until no set bit is left, so trailing zeros do not
    // appear: 1.5 gives "0x1.8p+00".
    while (mant != 0) {
      out += hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  } else if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; i++) {
      out += hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  }
  out += fmt == 'X' ? 'P' : 'p';
  out += exp < 0 ? '-' : '+';
  exp = std::abs(exp);
  // At least two exponent digits are written; up to four are needed, since the smallest double has
  // the exponent -1074.
  if (exp < 100) {
    out += static_cast<char>('0' + exp / 10);
    out += static_cast<char>('0' + exp % 10);
  } else if (exp < 1000) {
    out += static_cast<char>('0' + exp / 100);
    out += static_cast<char>('0' + exp / 10 % 10);
    out += static_cast<char>('0' + exp % 10);
  } else {
    out += static_cast<char>('0' + exp / 1000);
    out += static_cast<char>('0' + exp / 100 % 10);
    out += static_cast<char>('0' + exp / 10 % 10);
    out += static_cast<char>('0' + exp % 10);
  }
}

std::string ToChars(double v, int bits, std::chars_format f, int prec) {
  // The largest double has 309 digits before the point, so 400 bytes beyond the precision also
  // leave room for the point or an exponent.
  std::string buf(static_cast<size_t>(std::max(prec, 0)) + 400, '\0');
  std::to_chars_result r;
  if (bits == 32) {
    // The shortest digits depend on the type: 0.1 as a float gives "1e-01", while the same value
    // taken as a double needs many more digits to read back.
    float x = static_cast<float>(v);
    r = prec < 0 ? std::to_chars(buf.data(), buf.data() + buf.size(), x, f)
                 : std::to_chars(buf.data(), buf.data() + buf.size(), x, f, prec);
  } else {
    r = prec < 0 ? std::to_chars(buf.data(), buf.data() + buf.size(), v, f)
                 : std::to_chars(buf.data(), buf.data() + buf.size(), v, f, prec);
  }
  buf.resize(static_cast<size_t>(r.ptr - buf.data()));
  return buf;
}

}  // namespace

std::string FormatInt(long long v, int base) {
  // The negation is done in unsigned arithmetic because the smallest long long has no positive
  // counterpart; its magnitude 2^63 does fit in the unsigned type.
  if (v < 0) return "-" + FormatUint(0ULL - static_cast<unsigned long long>(v), base);
  return FormatUint(static_cast<unsigned long long>(v), base);
}

std::string FormatUint(unsigned long long v, int base) {
  if (base < 2 || base > 36) ThrowPanic("strconv: illegal AppendInt/FormatInt base");
  constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // The longest text is 64 digits, in base 2. The remainders come lowest digit first, so the
  // buffer is filled from its end.
  char buf[65];
  int i = 65;
  // The body runs once even for 0, which gives "0" and not an empty string.
  do {
    buf[--i] = kDigits[v % static_cast<unsigned>(base)];
    v /= static_cast<unsigned>(base);
  } while (v != 0);
  return std::string(buf + i, buf + 65);
}

std::string FormatFloat(double v, int bits) { return FormatFloat(v, 'g', -1, bits); }

std::string FormatFloat(double v, char fmt, int prec, int bits) {
  if (bits != 32) bits = 64;
  // Rounded first, so that every later step describes the value a float holds.
  if (bits == 32) v = static_cast<float>(v);
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The sign bit is read instead of comparing with 0, so negative zero is written "-0".
  bool neg = std::signbit(v);
  std::string out;
  if (fmt == 'b' || fmt == 'x' || fmt == 'X') {
    unsigned long long mant;
    int exp;
    Decompose(v, bits, &mant, &exp);
    if (fmt == 'b') {
      FmtB(out, neg, mant, exp, bits);
    } else {
      FmtX(out, prec, fmt, neg, mant, exp, bits);
    }
    return out;
  }
  // An unknown format is no error: the result is '%' and the letter.
  if (fmt != 'e' && fmt != 'E' && fmt != 'f' && fmt != 'g' && fmt != 'G') return std::string("%") + fmt;
  double a = std::fabs(v);
  bool shortest = prec < 0;
  Decimal d;
  if (shortest) {
    // Gives the fewest digits that read back as the same value. 1234.5 arrives as "1.2345e+03" and
    // becomes "12345" with dp 4. Zero is skipped and stays the empty Decimal.
    if (a != 0) d = FromScientific(ToChars(a, bits, std::chars_format::scientific, -1));
    int nd = static_cast<int>(d.d.size());
    // Picks the precision that shows exactly the digits found. For "12345" with dp 4 it is 4
    // places for 'e', 1 place for 'f' and 5 significant digits for 'g'.
    switch (fmt) {
      case 'e': case 'E': prec = std::max(nd - 1, 0); break;
      case 'f': prec = std::max(nd - d.dp, 0); break;
      default: prec = nd; break;
    }
  } else if (fmt == 'f') {
    // The library rounds to prec places here, which is why FmtF need not.
    d = FromFixed(ToChars(a, bits, std::chars_format::fixed, prec));
  } else {
    if ((fmt == 'g' || fmt == 'G') && prec == 0) prec = 1;
    // For 'e' the precision counts the places after the point, for 'g' the significant digits. The
    // scientific form wants the places, hence one less in the call below.
    int digits = (fmt == 'e' || fmt == 'E') ? prec + 1 : prec;
    d = FromScientific(ToChars(a, bits, std::chars_format::scientific, digits - 1));
  }
  int nd = static_cast<int>(d.d.size());
  switch (fmt) {
    case 'e': case 'E':
      FmtE(out, neg, d, prec, fmt);
      break;
    case 'f':
      FmtF(out, neg, d, prec);
      break;
    default: {
      int eprec = prec;
      if (eprec > nd && nd >= d.dp) eprec = nd;
      // The shortest form decides the layout as if the precision were 6.
      if (shortest) eprec = 6;
      int exp = d.dp - 1;
      // With the shortest form the limits are exponents -4 and 5: 100000 stays as it is and
      // 1234567 becomes "1.234567e+06"; 0.0001 stays and 0.00001 becomes "1e-05".
      if (exp < -4 || exp >= eprec) {
        // The 'g' form shows no trailing zeros, so the precision is cut to the digits there are.
        // One of them stands before the point, hence prec - 1.
        if (prec > nd) prec = nd;
        FmtE(out, neg, d, prec - 1, fmt == 'g' ? 'e' : 'E');
      } else {
        // Leaves as many places as there are digits after the point: 1234.5 has 5 digits and dp 4,
        // so one place. For 100, with one digit and dp 3, the difference is negative and max makes
        // it 0.
        if (prec > d.dp) prec = nd;
        FmtF(out, neg, d, std::max(prec - d.dp, 0));
      }
    }
  }
  return out;
}

std::string FormatBool(bool v) { return v ? "true" : "false"; }

// No sign is taken off here, so "+5" and "-5" are both syntax errors.
Result<unsigned long long> ParseUint(std::string_view s, int base, int bits) {
  bool range;
  return ParseUnsigned(s, base, bits, "ParseUint", s, &range);
}

Result<long long> ParseInt(std::string_view s, int base, int bits) {
  if (s.empty()) return {0, NumError("ParseInt", s, kSyntax)};
  std::string_view body = s;
  bool neg = false;
  if (body[0] == '+') {
    body.remove_prefix(1);
  } else if (body[0] == '-') {
    neg = true;
    body.remove_prefix(1);
  }
  bool range = false;
  auto [un, err] = ParseUnsigned(body, base, bits, "ParseInt", s, &range);
  // A range error is not final yet. The value returned with it is the unsigned maximum, which lies
  // beyond the signed limits too, so the checks below turn it into the right signed limit.
  if (err && !range) return {0, err};
  if (bits == 0) bits = 64;
  // The magnitude of the smallest value. ParseUnsigned has already refused sizes outside 0 to 64,
  // so the shift is valid. With 8 bits it is 128: "-128" passes, while "128" returns 127 with a
  // range error.
  unsigned long long cutoff = 1ULL << (bits - 1);
  if (!neg && un >= cutoff) return {static_cast<long long>(cutoff - 1), NumError("ParseInt", s, kRange)};
  if (neg && un > cutoff) return {static_cast<long long>(0ULL - cutoff), NumError("ParseInt", s, kRange)};
  long long n = static_cast<long long>(un);
  // Negated as unsigned, so that the smallest value, whose magnitude does not fit in long long,
  // comes out without signed overflow.
  return {neg ? static_cast<long long>(0ULL - un) : n, {}};
}

Result<double> ParseFloat(std::string_view s, int bits) {
  const std::string_view fn = "ParseFloat";
  auto syntax = [&] { return Result<double>{0, NumError(fn, s, kSyntax)}; };
  if (s.empty()) return syntax();
  // Infinity and NaN, in any letter case: "inf", "infinity" with an optional sign, "nan".
  {
    std::string_view t = s;
    double sign = 1;
    bool signed_ = false;
    if (t[0] == '+' || t[0] == '-') {
      sign = t[0] == '-' ? -1 : 1;
      signed_ = true;
      t.remove_prefix(1);
    }
    auto equal_fold = [](std::string_view a, std::string_view b) {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); i++) {
        // Only a is folded, so b must be given in lower case.
        if (Lower(a[i]) != b[i]) return false;
      }
      return true;
    };
    if (equal_fold(t, "inf") || equal_fold(t, "infinity")) {
      return {sign * std::numeric_limits<double>::infinity(), {}};
    }
    // A NaN with a sign is not accepted; it goes on to the number syntax and fails there for want
    // of digits.
    if (!signed_ && equal_fold(t, "nan")) return {std::numeric_limits<double>::quiet_NaN(), {}};
  }
  // The syntax of Go's float literals: sign, decimal or 0x-hexadecimal mantissa with optional
  // point, exponent (e for decimal, p required for hexadecimal), underscores between digits.
  size_t i = 0;
  bool neg = false;
  if (s[i] == '+' || s[i] == '-') {
    neg = s[i] == '-';
    i++;
  }
  bool hex = false;
  // The prefix needs a character after it. A bare "0x" is read as the digit 0, and the leftover
  // 'x' is a syntax error at the end.
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  std::string clean;      // the number without sign, prefix and underscores, for from_chars
  bool underscores = false, sawdot = false, sawdigits = false;
  int lead = 0;           // digits (or bits, in hex) before the point, from the first non-zero digit
  bool nonzero = false;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      // A second point ends the mantissa and is refused later as leftover text.
      if (sawdot) break;
      sawdot = true;
      clean += c;
      continue;
    }
    bool digit = (c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f');
    if (!digit) break;
    sawdigits = true;
    if (c != '0') nonzero = true;
    // Together with the next line this estimates the size of the number: "123.4" gives 3 and
    // "0.001" gives -2, for its two zeros after the point. A hexadecimal digit counts as four bits
    // because that exponent is a power of two.
    if (!sawdot && nonzero) lead += hex ? 4 : 1;
    if (sawdot && !nonzero) lead -= hex ? 4 : 1;
    clean += c;
  }
  // Digits on one side of the point are enough, so "5." and ".5" pass while "." does not.
  if (!sawdigits) return syntax();
  long long e = 0;
  if (i < s.size() && Lower(s[i]) == (hex ? 'p' : 'e')) {
    clean += hex ? 'p' : 'e';
    i++;
    if (i >= s.size()) return syntax();
    int esign = 1;
    if (s[i] == '+') {
      i++;
    } else if (s[i] == '-') {
      esign = -1;
      clean += '-';
      i++;
    }
    // The exponent must start with a digit, so "1e", "1e+" and "1e_5" all fail.
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return syntax();
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); i++) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      clean += s[i];
      // The value e serves just to tell overflow from underflow, so it may stop growing once it
      // reaches 100000, which keeps a very long exponent from overflowing it. The text in clean
      // keeps all the digits.
      if (e < 100000) e = e * 10 + (s[i] - '0');
    }
    e *= esign;
  } else if (hex) {
    // A hexadecimal mantissa without a 'p' exponent is refused.
    return syntax();
  }
  if (i != s.size()) return syntax();
  if (underscores && !UnderscoreOK(s)) return syntax();
  const char* first = clean.data();
  const char* last = clean.data() + clean.size();
  // In the hex format from_chars expects no "0x", which is why the prefix was left out of clean.
  // The sign was left out as well and is applied to the result.
  auto format = hex ? std::chars_format::hex : std::chars_format::general;
  double value = 0;
  std::from_chars_result r;
  if (bits == 32) {
    float f = 0;
    // Parsed straight to float: going through double would round twice and could end on a
    // neighbouring value.
    r = std::from_chars(first, last, f, format);
    value = f;
  } else {
    r = std::from_chars(first, last, value, format);
  }
  // The same code reports both too large and too small, and value is left untouched, so the
  // estimate decides: "1e400" has 1 + 400 and overflows, "1e-400" has 1 - 400 and becomes zero.
  if (r.ec == std::errc::result_out_of_range) {
    // Too large is an error (with the infinity as value); too small rounds to zero, as in Go.
    bool overflow = nonzero && lead + e > 0;
    if (overflow) {
      double inf = std::numeric_limits<double>::infinity();
      return {neg ? -inf : inf, NumError(fn, s, kRange)};
    }
    value = 0;
  } else if (r.ec != std::errc() || r.ptr != last) {
    return syntax();
  }
  // Negating at the end also gives "-0" its negative zero.
  return {neg ? -value : value, {}};
}

Result<bool> ParseBool(std::string_view s) {
  // Just these spellings count; another mix of cases such as "tRUE" is a syntax error.
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return {true, {}};
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return {false, {}};
  return {false, NumError("ParseBool", s, kSyntax)};
}

std::string Quote(std::string_view s) { return QuoteWith(s, '"', false); }
std::string QuoteToASCII(std::string_view s) { return QuoteWith(s, '"', true); }
std::string QuoteRune(int32_t r) { return QuoteRuneWith(r, false); }
std::string QuoteRuneToASCII(int32_t r) { return QuoteRuneWith(r, true); }

// With no quote character, quotes and backslashes pass unchanged, so the text is meant for reading
// and cannot be turned back reliably. When the room runs out, the result tells how much of s was
// taken.
Escaped EscapeUnprintable(char* out, size_t room, std::string_view s) { return EscapeFront(out, room, s, 0, false); }

bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    auto [r, width] = DecodeRune(s);
    s.remove_prefix(width);
    // Of the runes longer than one byte just the byte order mark is refused, since it would be
    // invisible in the raw text.
    if (width > 1) {
      if (r == 0xFEFF) return false;
      continue;
    }
    // With a width of one this is a byte that is not UTF-8, which needs an escape to be shown.
    if (r == kRuneError) return false;
    // Tab is the one control character allowed. A newline is refused, so a text that passes fits
    // on one line; the empty text passes.
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

namespace {

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One character of a quoted text, as Go's strconv.UnquoteChar; false on a syntax error.
bool UnquoteChar(std::string_view& s, char quote, int32_t* value, bool* multibyte) {
  *multibyte = false;
  if (s.empty()) return false;
  char c = s[0];
  // The enclosing quote has to be escaped inside the text; a bare one is not a character of it.
  if (c == quote && (quote == '\'' || quote == '"')) return false;
  if (static_cast<unsigned char>(c) >= 0x80) {
    // The flag multibyte tells Unquote to encode the value as UTF-8 and not to write it as a
    // single byte.
    auto [r, width] = DecodeRune(s);
    s.remove_prefix(width);
    *value = r;
    *multibyte = true;
    return true;
  }
  if (c != '\\') {
    *value = static_cast<unsigned char>(c);
    s.remove_prefix(1);
    return true;
  }
  if (s.size() <= 1) return false;
  c = s[1];
  // Both the backslash and its letter are gone from here on, so the cases below read just the
  // digits that follow.
  s.remove_prefix(2);
  switch (c) {
    case 'a': *value = '\a'; return true;
    case 'b': *value = '\b'; return true;
    case 'f': *value = '\f'; return true;
    case 'n': *value = '\n'; return true;
    case 'r': *value = '\r'; return true;
    case 't': *value = '\t'; return true;
    case 'v': *value = '\v'; return true;
    case '\\': *value = '\\'; return true;
    case 'x': case 'u': case 'U': {
      size_t n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
      if (s.size() < n) return false;
      int32_t v = 0;
      for (size_t j = 0; j < n; j++) {
        int x = Unhex(s[j]);
        if (x < 0) return false;
        // Shifted as unsigned, because eight digits can fill all 32 bits and a signed shift could
        // overflow.
        v = static_cast<int32_t>((static_cast<uint32_t>(v) << 4) | static_cast<uint32_t>(x));
      }
      s.remove_prefix(n);
      if (c != 'x') {
        if (!ValidRune(v)) return false;
        *multibyte = true;
      }
      *value = v;
      return true;
    }
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
      // An octal escape has exactly three digits, the first of which is already in c: \101 gives
      // 65, the letter A.
      int32_t v = c - '0';
      if (s.size() < 2) return false;
      for (size_t j = 0; j < 2; j++) {
        int x = s[j] - '0';
        if (x < 0 || x > 7) return false;
        v = (v << 3) | x;
      }
      s.remove_prefix(2);
      // Three octal digits reach 511, but the escape stands for one byte, so \400 is refused.
      if (v > 255) return false;
      *value = v;
      return true;
    }
    case '\'': case '"':
      // A quote may be escaped only inside quotes of its own kind, so \' between double quotes is
      // an error.
      if (c != quote) return false;
      *value = c;
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<std::string> Unquote(std::string_view in) {
  const Error syntax = Error::New(std::string(kSyntax));
  if (in.size() < 2) return {"", syntax};
  char quote = in[0];
  // The quote found here may itself be escaped. For the escaped forms it proves just that a second
  // quote exists; the loop below finds the real end.
  size_t end = in.find(quote, 1);
  if (end == std::string_view::npos) return {"", syntax};
  end += 1;  // past the closing quote, unless escapes hide the real one
  if (quote == '`') {
    // Back quotes know no escapes, so the first closing one must also be the last character.
    if (end != in.size()) return {"", syntax};
    std::string out;
    // Carriage returns inside back quotes are dropped, as in Go source.
    for (char c : in.substr(1, end - 2)) {
      if (c != '\r') out += c;
    }
    return {out, {}};
  }
  if (quote != '"' && quote != '\'') return {"", syntax};
  std::string out;
  std::string_view s = in.substr(1);
  while (!s.empty() && s[0] != quote) {
    // A raw line break is refused between these quotes; the escape \n is the way to write one.
    if (s[0] == '\n') return {"", syntax};
    int32_t r;
    bool multibyte;
    if (!UnquoteChar(s, quote, &r, &multibyte)) return {"", syntax};
    // A value from \x or an octal escape goes out as the byte itself, so several of them can spell
    // out one UTF-8 sequence.
    if (r < 0x80 || !multibyte) {
      out += static_cast<char>(r);
    } else {
      AppendRune(out, r);
    }
    // Single quotes hold at most one character. After it the closing quote must follow, so 'ab'
    // fails the check below.
    if (quote == '\'') break;
  }
  if (s.empty() || s[0] != quote) return {"", syntax};
  s.remove_prefix(1);
  // Text after the closing quote makes the whole input invalid.
  if (!s.empty()) return {"", syntax};
  return {out, {}};
}

}  // namespace ks::core
