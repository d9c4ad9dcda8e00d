/*
 * Supplies what the commands share at the command line: usage and help texts, the way a bad option
 * is refused, and strict number parsing. Errors go to standard error and give status 2, which a
 * command can return directly; requested help goes to standard output and gives 0. PkgRefuse
 * prints its reason and then ends through PkgUsage, so each refusal is followed by the full usage.
 * The texts are plain constants, apart from the code that parses the options, so a changed option
 * has to be changed here by hand too.
 */
#include "tools/pkgtool/command_line.h"

#include <cstdlib>
#include <string>

namespace {

// One string made of adjacent literals, so each line needs its own "\n". It is printed with fputs,
// not as a format, and a '%' in it would need no doubling. Options listed here for a command also
// appear in that command's entry in kCommandHelp, and the two have to be kept in step.
constexpr char kUsage[] =
    "usage:\n"
    "  pkgtool keygen --bits N --out NAME\n"
    "  pkgtool build -o FILE --inner TEXT --pub TEXT [--field1 TEXT] [--field4 TEXT]\n"
    "                --compat 'NAME$NAME...' [--uboot F] [--config F] [--kernel F]\n"
    "                [--program F] [--tool F] [--custom F] [--image INDEX=F ...]\n"
    "                [--flash-offset INDEX=OFFSET ...] [--encrypt] [--key PRIVATE.pem]\n"
    "                [--layout N [--page-size N] [--spare-size N] [--root yaffs2|ubi|other]\n"
    "                 [--without kernel|program ...]]\n"
    "  pkgtool build --manifest FILE [OPTIONS...]\n"
    "  pkgtool info FILE [--pubkey KEY.pub] [--json FILE|-]\n"
    "  pkgtool layouts [--json FILE|-] | --board N DIR\n"
    "  pkgtool sign --key PRIVATE.pem PACKAGE [-o FILE]\n"
    "  pkgtool verify --pubkey KEY.pub PACKAGE [--json FILE|-]\n"
    "  pkgtool rehearse PACKAGE [--board DIR] [--layout N | --all-layouts]\n"
    "                [--device-inner V] [--device-pub V]\n"
    "                [--board-type T] [--pubkey FILE]\n"
    "                [--transport usb|tmp|tftp|ftp|http|https] [--types 'WORDS']\n"
    "                [--json FILE] [--devsim PATH] [--simdir DIR] [--tool PATH]\n"
    "                [--layout-tools DIR] [--real-pauses] [--confirm-uboot]\n"
    "  pkgtool --help | --version\n";

// Each command's options, for "pkgtool COMMAND --help".
const struct {
    // Compared by content with the word the user typed, so it must be spelled exactly as the
    // command is.
    std::string_view Command;
    const char* Text;
} kCommandHelp[] = {
    {"keygen",
     "usage:\n  pkgtool keygen --bits N --out NAME\n\n"
     "Writes a new RSA key pair: NAME, the private key (PEM, mode 0600, never\n"
     "overwritten), and NAME.pub, the public key in the recorder's form (the\n"
     "file a recorder holds as /.pub_key).\n"
     "  --bits N     key size, a multiple of 8 from 1024 to 4096\n"
     "  --out NAME   where the pair goes\n"},
    {"build",
     "usage:\n  pkgtool build -o FILE --inner TEXT --pub TEXT --compat 'NAME$NAME...' IMAGES...\n"
     "                [--layout N] [--encrypt] [--key PRIVATE.pem] [--manifest FILE]\n\n"
     "Makes a package. Required:\n"
     "  -o FILE            the package written (whole or not at all)\n"
     "  --inner TEXT       the inner version the recorders' version rule compares\n"
     "  --pub TEXT         the public version\n"
     "  --compat LIST      the board types that take it, '$' between them\n"
     "Images, each in the table index of its role (the build's own layout; with\n"
     "--layout N that layout's indexes, see pkgtool layouts):\n"
     "  --uboot F --config F --kernel F --program F --tool F --custom F\n"
     "  --image INDEX=F    any index of the table\n"
     "  --flash-offset INDEX=OFFSET   a NOR image's place on the chip\n"
     "Options:\n"
     "  --field1 TEXT --field4 TEXT   the version text's other fields\n"
     "  --encrypt          encrypt the u-boot, kernel and program images\n"
     "  --key PRIVATE.pem  sign it (without --key the package is unsigned, and a\n"
     "                     recorder that holds a public key refuses it)\n"
     "  --layout N         refuse images layout N's writers would refuse (NOR: the\n"
     "                     partitions' flash offsets); without it, the layouts the\n"
     "                     package would not fit are named\n"
     "  --page-size N --spare-size N --root yaffs2|ubi|other   the board's NAND\n"
     "                     geometry and root file system for those checks\n"
     "  --manifest FILE    the settings from a YAML file kept with the release:\n"
     "                     output, inner, pub, field1, field4, compat (a list), key,\n"
     "                     encrypt (true/false), layout, page-size, spare-size, root,\n"
     "                     images (ROLE or INDEX: FILE), flash-offsets (INDEX: OFFSET);\n"
     "                     paths from the manifest's folder; options given beside it\n"
     "                     come after its settings\n"},
    {"info",
     "usage:\n  pkgtool info FILE [--pubkey KEY.pub] [--json FILE|-]\n\n"
     "Shows the head, each image's size, place and SHA-256, the packaged tool's\n"
     "layout, the CRC and, with --pubkey, the signature and the key's fingerprint.\n"
     "Exits 1 for a truncated or corrupted package or a signature that fails.\n"},
    {"verify",
     "usage:\n  pkgtool verify --pubkey KEY.pub PACKAGE [--json FILE|-]\n\n"
     "Checks the CRC and the signature as a recorder does; exits 0 only when both\n"
     "hold.\n"},
    {"sign",
     "usage:\n  pkgtool sign --key PRIVATE.pem PACKAGE [-o FILE]\n\n"
     "Signs an existing package with a key (replacing its signature): in place,\n"
     "or into FILE.\n"},
    {"layouts",
     "usage:\n  pkgtool layouts [--json FILE|-]\n  pkgtool layouts --board N DIR\n\n"
     "Lists the layout table: each layout's flash kind and the partitions the\n"
     "tool writes (role, device, the package's table index, size, offset).\n"
     "--board N DIR writes layout N's board for the device sandbox.\n"},
    {"rehearse",
     "usage:\n  pkgtool rehearse PACKAGE [--pubkey KEY.pub] [--layout N | --all-layouts]\n"
     "                [--board DIR] [--keep DIR] [--json FILE|-] ...\n\n"
     "Runs the complete update on a sandboxed recorder (needs root) and reports\n"
     "what it did; a failure names its cause and shows the console's last lines.\n"
     "  --pubkey KEY.pub   the recorder's public key (without it, no signature check)\n"
     "  --layout N         a recorder of layout N with the tool built for it\n"
     "  --all-layouts      every layout of the table, a table of results\n"
     "  --board DIR        a board directory laid over the recorder's\n"
     "  --device-inner V --device-pub V   the recorder's versions (default: just\n"
     "                     below the package's)\n"
     "  --board-type T     the recorder's board type (default: the first compatible)\n"
     "  --transport usb|tmp|tftp|ftp|http|https   how the package arrives\n"
     "  --types 'WORDS'    the image-type words of the run (default all)\n"
     "  --keep DIR         keep each recorder's files and console in DIR\n"
     "  --json FILE|-      the report as JSON too\n"
     "  --real-pauses      the tool's real pauses (about half a minute)\n"
     "  --confirm-uboot    answer yes to a boot loader write\n"
     "  --devsim P --simdir D --tool P --layout-tools D   another sandbox or tool\n"
     "Exit status: 0 passed, 1 failed, 2 not rehearsed, 128+N stopped by signal N.\n"},
};

}  // namespace

// Returns the status as well as printing, so that callers can write "return PkgUsage()". When it
// is called directly, the caller has already said what was wrong.
int PkgUsage() {
    std::fputs(kUsage, stderr);
    return 2;
}

// Joins the two parts without adding anything between them, so what has to bring its own space or
// colon: "unknown option " with "--foo" prints "pkgtool: unknown option --foo".
int PkgRefuse(const char* what, std::string_view word) {
    // A string_view need not end in a null character, which %s relies on, so the word is copied
    // into a string first.
    const std::string text(word);
    std::fprintf(stderr, "pkgtool: %s%s\n", what, text.c_str());
    return PkgUsage();
}

// Matches the whole word only; "--helpme" is not a request for help.
bool PkgIsHelp(std::string_view word) {
    return word == "-h" || word == "--help";
}

// Looks the command up in kCommandHelp and falls back to the general usage for a word that has no
// entry. Both cases return 0, so the status does not tell whether the command was known.
int PkgHelp(std::string_view command) {
    for (const auto& h : kCommandHelp) {
        if (h.Command == command) {
            std::fputs(h.Text, stdout);
            return 0;
        }
    }
    std::fputs(kUsage, stdout);
    return 0;
}

// Accepts decimal digits only, up to and including max: with max 20, "20" passes while "21" and
// "12k" fail. out is written even when the result is false, so callers must test the result before
// they use it. text must not be null.
bool PkgParseNumber(const char* text, unsigned long max, unsigned long& out) {
    char* end = nullptr;
    // Base 10 is fixed, so "010" is 10 and "0x10" stops at the 'x' and fails. A number too large
    // for the type comes back as ULONG_MAX, which a smaller max then refuses.
    out = std::strtoul(text, &end, 10);
    // The first character is tested because strtoul itself skips leading blanks and takes a sign,
    // and because empty text would otherwise pass as 0 with end already at the terminator.
    return *text >= '0' && *text <= '9' && *end == '\0' && out <= max;
}
