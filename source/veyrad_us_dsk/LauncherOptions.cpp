/*
 * Turns the command line into a LauncherOptions value and answers questions about it.
 * ParseLauncherOptions first takes out the optional-value options that stand alone, lets
 * Boost.Program_options parse the remaining words, then merges both results. The caller's object
 * is assigned only after every check has passed. IsLogonNoticeOnly and IsVersionOnly work by
 * clearing the expected fields in a copy and asking Empty about the rest.
 */
#include "veyrad_us_dsk/LauncherOptions.h"

#include <boost/program_options.hpp>
#include <iterator>
#include <vector>

#include "text/AsciiText.h"

namespace veyra::launcher {

namespace po = boost::program_options;

namespace {

struct OptionNames {
    const char* longName;
    const char* shortName;
};
// The order matters: the parser's givenAlone and optionalValues arrays use the same index, so a
// new entry needs its counterpart at the same position there.
constexpr OptionNames kOptionalValueOptions[] = {{"--setpref", "-p"}, {"--delpref", "-e"}, {"--machine-config", "-d"}};

// "1", "true", "yes", "on" and "0", "false", "no", "off", in any case; nothing else.
bool ParseBoolean(const std::string& text, bool& value) {
    const std::string lower = ascii::ToLower(text);
    if (lower == "1" || lower == "true" || lower == "yes" || lower == "on") {
        value = true;
        return true;
    }
    if (lower == "0" || lower == "false" || lower == "no" || lower == "off") {
        value = false;
        return true;
    }
    return false;
}

// Leaves out untouched when the option is absent, so an empty optional means "not given". T must
// be the type declared in the option table, or as<T> throws.
template <typename T>
void Take(const po::variables_map& map, const char* name, std::optional<T>& out) {
    if (map.count(name)) out = map[name].as<T>();
}

// False means only that a given text is no boolean; an absent option returns true and leaves out
// empty.
bool TakeBoolean(const po::variables_map& map, const char* name, std::optional<bool>& out) {
    if (!map.count(name)) return true;
    bool value = false;
    if (!ParseBoolean(map[name].as<std::string>(), value)) return false;
    out = value;
    return true;
}

}  // namespace

// Tests presence, not content: "--accomm 0" and an empty customer both count as given. A field
// added to the struct must be added here too, or the two methods below would overlook it.
bool LauncherOptions::Empty() const {
    return !version && !assignedUser && !customer && !machineConfig && !deletePrefs && !unobfuscate && !accomm &&
           !achost && !setPrefs && !settings && !tamperProtection && !updateStore && !upgradeToNetext;
}

// Needs accomm to be true and a non-empty host: "--accomm 0 --achost h" fails, and so does any
// further option.
bool LauncherOptions::IsLogonNoticeOnly() const {
    LauncherOptions rest = *this;
    rest.accomm.reset();
    rest.achost.reset();
    return accomm.value_or(false) && achost && !achost->empty() && rest.Empty();
}

bool LauncherOptions::IsVersionOnly() const {
    LauncherOptions rest = *this;
    rest.version = false;
    return version && rest.Empty();
}

bool ParseLauncherOptions(int argc, char** argv, LauncherOptions& options) {
    po::options_description visible("Options", 80, 40);
    visible.add_options()("version,v", po::bool_switch(), "Display product version");
    po::options_description hidden("Hidden Options", 80, 40);
    hidden.add_options()("au,a", po::value<std::string>(), "Assigned User")("customer,c", po::value<std::string>(),
                                                                            "Customer ID")(
        "machine-config,d", po::value<std::string>()->implicit_value(""), "Per machine settings")(
        "delpref,e", po::value<std::string>()->implicit_value(""), "Delete preference")(
        "unobfuscate,f", po::value<std::string>(), "Display obfuscated stuff")(
        "accomm,l", po::value<std::string>(), "Auth Connector notification, logon or logoff (Note: requires achost)")(
        "achost", po::value<std::string>(), "Auth Connect host")(
        "setpref,p", po::value<std::string>()->implicit_value(""), "Set preference")(
        "settings,s", po::bool_switch(), "Display current settings")("tamperprotection,w", po::value<std::string>(),
                                                                     "Enable tamper protection")(
        "updatestore,z", po::bool_switch(), "Update the config store")("upgradeToNetext", po::bool_switch(),
                                                                       "Upgrade to network extension Veyra")(
        "ignored-words", po::value<std::vector<std::string>>(), "");
    po::options_description all;
    all.add(visible).add(hidden);
    po::positional_options_description words;
    // The -1 lets this hidden option collect any number of loose words. Nothing reads it
    // afterwards, which is how they are ignored.
    words.add("ignored-words", -1);

    // An option whose value is optional takes a value only when it is attached: alone it is given
    // the empty value here, so that the following word is never taken as its value.
    std::vector<std::string> args;
    bool givenAlone[std::size(kOptionalValueOptions)] = {};
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i] ? argv[i] : "";
        bool alone = false;
        for (std::size_t k = 0; k < std::size(kOptionalValueOptions); ++k) {
            // Only the exact names match. "--setpref=x" and "-px" carry their value and go on to
            // the Boost parser.
            if (arg != kOptionalValueOptions[k].longName && arg != kOptionalValueOptions[k].shortName) continue;
            if (givenAlone[k]) return false;  // repeated
            givenAlone[k] = alone = true;
        }
        // For "--setpref key" only "key" is passed on; it ends among the ignored words and
        // setPrefs becomes the empty string.
        if (!alone) args.push_back(std::move(arg));
    }

    LauncherOptions parsed;
    try {
        po::variables_map map;
        // Without guessing, "--cust" is an unknown option instead of a short form of "--customer".
        const int style = po::command_line_style::default_style & ~po::command_line_style::allow_guessing;
        po::store(po::command_line_parser(args).options(all).positional(words).style(style).run(), map);
        po::notify(map);
        // A bool_switch defaults to false, so these four entries exist in the map even when not
        // given and need no count test.
        parsed.version = map["version"].as<bool>();
        parsed.settings = map["settings"].as<bool>();
        parsed.updateStore = map["updatestore"].as<bool>();
        parsed.upgradeToNetext = map["upgradeToNetext"].as<bool>();
        Take(map, "au", parsed.assignedUser);
        Take(map, "customer", parsed.customer);
        Take(map, "machine-config", parsed.machineConfig);
        Take(map, "delpref", parsed.deletePrefs);
        Take(map, "unobfuscate", parsed.unobfuscate);
        Take(map, "achost", parsed.achost);
        Take(map, "setpref", parsed.setPrefs);
        // Same order as kOptionalValueOptions: setpref, delpref, machine-config.
        std::optional<std::string>* optionalValues[] = {&parsed.setPrefs, &parsed.deletePrefs, &parsed.machineConfig};
        for (std::size_t k = 0; k < std::size(kOptionalValueOptions); ++k) {
            if (!givenAlone[k]) continue;
            // Catches one use alone plus one with a value, as in "--setpref --setpref=a". Boost
            // sees just the second, so it cannot report the repetition itself.
            if (optionalValues[k]->has_value()) return false;  // repeated
            *optionalValues[k] = std::string();
        }
        if (!TakeBoolean(map, "accomm", parsed.accomm) ||
            !TakeBoolean(map, "tamperprotection", parsed.tamperProtection))
            return false;
    } catch (const std::exception&) {
        // Boost reports unknown options, missing values and repetitions by throwing; they all end
        // here as a plain false.
        return false;
    }
    options = std::move(parsed);
    return true;
}

}  // namespace veyra::launcher
