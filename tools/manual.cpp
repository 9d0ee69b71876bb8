// manual.cpp - man page and bash completion from the CLI11 definitions.
#include "tools/manual.h"

#include <sstream>
#include <vector>

namespace dsmcc_tool {

namespace {

// Text for roff: backslashes escaped, '-' as \-, and a line that would
// start with a control character ('.' or '\'') guarded.
std::string roff(const std::string& text) {
    // Each input character is escaped once on its own, so the backslashes added here are never
    // escaped again. For example "-v" becomes "\-v", and a second line beginning ".x" becomes
    // "\&.x". Callers must put font escapes and requests outside the call, or they would print as
    // text.
    std::string out;
    // Starts true because the text may land at the start of an output line. Where it does not, the
    // \& has no width and changes nothing.
    bool lineStart = true;
    for (char c : text) {
        if (lineStart && (c == '.' || c == '\'')) out += "\\&";
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
        // Only a newline reopens the guard, so a dot in the middle of a line stays as it is.
        lineStart = c == '\n';
    }
    return out;
}

// The options a user sees (hidden ones have no group) and the positionals.
std::vector<const CLI::Option*> visible(const CLI::App& app) {
    // A positional is kept even with an empty group, since the arguments of a command belong in
    // its synopsis.
    return app.get_options(
        [](const CLI::Option* o) { return !o->get_group().empty() || o->get_positional(); });
}

// A flag expects no items, so a maximum above 0 marks an option that is followed by a value.
bool takesValue(const CLI::Option* o) { return o->get_items_expected_max() > 0; }

// CLI11 stores names without dashes, so they are put back here. Both loops test the same string,
// so the separator is right across them: v and verbose give "-v, --verbose", while timeout alone
// gives "--timeout".
std::string names(const CLI::Option* o) {
    std::string s;
    for (const std::string& n : o->get_snames()) s += (s.empty() ? "-" : ", -") + n;
    for (const std::string& n : o->get_lnames()) s += (s.empty() ? "--" : ", --") + n;
    return s;
}

// A text set explicitly on the option wins over its type name, and VALUE stands in when neither is
// there.
std::string valueText(const CLI::Option* o) {
    if (!o->get_option_text().empty()) return o->get_option_text();
    std::string t = o->get_type_name();
    if (t.empty()) t = "VALUE";
    return t;
}

// The filter that accepts everything matters: get_subcommands without one answers only those met
// while parsing, and the page and the script need all that are defined.
std::vector<const CLI::App*> subcommands(const CLI::App& app) {
    return app.get_subcommands([](const CLI::App*) { return true; });
}

}  // namespace

std::string manPage(const CLI::App& app, const std::string& version,
                    const std::string& exitStatuses) {
    std::ostringstream m;
    // The date field stays empty, so the page depends only on the definitions and the arguments.
    m << ".TH DSMCC 1 \"\" \"dsmcc " << roff(version) << "\" \"User Commands\"\n";
    m << ".SH NAME\ndsmcc \\- " << roff(app.get_description()) << "\n";
    m << ".SH SYNOPSIS\n";
    // Roff fills the separate .B and .I lines into one, such as "dsmcc NAME FILE [OPTIONS]". The
    // .br then ends it, so that each subcommand has a line of its own.
    for (const CLI::App* sub : subcommands(app)) {
        m << ".B dsmcc " << roff(sub->get_name()) << "\n";
        for (const CLI::Option* o : visible(*sub))
            if (o->get_positional()) m << ".I " << roff(o->get_name()) << "\n";
        m << "[\\fIOPTIONS\\fR]\n.br\n";
    }
    m << ".B dsmcc\n\\-\\-help | \\-\\-version\n";
    m << ".SH DESCRIPTION\n" << roff(app.get_description()) << ".\n";
    m << "Every option of a subcommand is listed with it below; `dsmcc SUBCOMMAND \\-\\-help` "
         "says the same.\n";
    m << ".SH COMMANDS\n";
    for (const CLI::App* sub : subcommands(app)) {
        m << ".SS " << roff(sub->get_name()) << "\n" << roff(sub->get_description()) << ".\n";
        // run() has already added the statuses to each footer, after a blank line if there was
        // other text. Cutting from the match to the end and trimming the newlines leaves the
        // command's own text, or nothing, in which case no paragraph is written. exitStatuses must
        // therefore be the very string that was put in the footers.
        std::string footer = sub->get_footer();
        const size_t at = footer.find(exitStatuses);
        if (at != std::string::npos) footer.erase(at);
        while (!footer.empty() && (footer.back() == '\n' || footer.back() == ' '))
            footer.pop_back();
        if (!footer.empty()) m << ".PP\n" << roff(footer) << "\n";
        for (const CLI::Option* o : visible(*sub)) {
            // .TP takes the next line as the tag and what follows as the indented body. The names
            // and the value must thus share one line, as in "\fB\-\-timeout\fR \fISECONDS\fR".
            m << ".TP\n";
            if (o->get_positional())
                m << ".I " << roff(o->get_name()) << "\n";
            else
                m << "\\fB" << roff(names(o)) << "\\fR"
                  << (takesValue(o) ? " \\fI" + roff(valueText(o)) + "\\fR" : "") << "\n";
            m << roff(o->get_description()) << "\n";
        }
    }
    m << ".SH EXIT STATUS\n" << roff(exitStatuses) << "\n";
    m << ".SH SEE ALSO\nThe JSON that \\fBinfo \\-\\-json\\fR and \\fBevents\\fR print is "
         "described field by field in docs/tool\\-json.md of the sources.\n";
    return m.str();
}

std::string bashCompletion(const CLI::App& app) {
    std::ostringstream b;
    std::string commands;
    // Separated by spaces, as compgen -W wants its words; the case pattern further down needs the
    // same names joined by '|'.
    for (const CLI::App* sub : subcommands(app))
        commands += (commands.empty() ? "" : " ") + sub->get_name();
    // The generated loop looks at the words before the cursor and stops at the first that names a
    // subcommand. With none found, only the subcommands and the two global options are offered.
    b << "# bash completion for dsmcc, made from its command line definitions.\n"
         "_dsmcc() {\n"
         "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
         "    local sub=\"\" i opts=\"\" valued=\"\" files=\"\"\n"
         "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "        case \"${COMP_WORDS[i]}\" in\n"
         "            "
      <<
        [&] {
            std::string alternatives;
            for (const CLI::App* sub : subcommands(app))
                alternatives += (alternatives.empty() ? "" : "|") + sub->get_name();
            return alternatives;
        }()
      << ") sub=\"${COMP_WORDS[i]}\"; break ;;\n"
         "        esac\n"
         "    done\n"
         "    case \"$sub\" in\n"
         "        \"\")\n"
         "            COMPREPLY=($(compgen -W \""
      << commands
      << " --help --version\" -- \"$cur\"))\n"
         "            return ;;\n";
    // One case branch per subcommand sets three word lists: all its options, those that take a
    // value, and those whose value is a file.
    for (const CLI::App* sub : subcommands(app)) {
        std::string opts = "--help", valued, files;
        for (const CLI::Option* o : visible(*sub)) {
            if (o->get_positional()) continue;
            for (const std::string& n : o->get_snames()) {
                opts += " -" + n;
                if (takesValue(o)) valued += " -" + n;
            }
            for (const std::string& n : o->get_lnames()) {
                opts += " --" + n;
                if (takesValue(o)) valued += " --" + n;
                // Whether a value is a file is decided by the option's name. A new option that
                // takes a file under another name needs adding here to get file completion.
                if (n == "output" || n == "manifest") files += " --" + n;
            }
            if (takesValue(o) && !o->get_snames().empty() && o->get_snames()[0] == "o")
                files += " -o";
        }
        // The spaces around the lists let the script match whole words: " -o " is not found inside
        // " --output ".
        b << "        " << sub->get_name() << ") opts=\"" << opts << "\"; valued=\"" << valued
          << " \"; files=\"" << files << " \" ;;\n";
    }
    // The word before the cursor is tested first, so the value of an option is never completed as
    // an option or as the FILE argument. After that a leading dash brings the options, and
    // anything else brings file names.
    b << "    esac\n"
         "    if [[ \" $valued \" == *\" $prev \"* ]]; then\n"
         "        # The value of an option: a file where it names one, else nothing to offer.\n"
         "        if [[ \" $files \" == *\" $prev \"* ]]; then COMPREPLY=($(compgen -f -- "
         "\"$cur\")); fi\n"
         "        return\n"
         "    fi\n"
         "    if [[ \"$cur\" == -* ]]; then\n"
         "        COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))\n"
         "    else\n"
         "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
         "    fi\n"
         "}\n"
         "complete -o filenames -F _dsmcc dsmcc\n";
    return b.str();
}

}  // namespace dsmcc_tool
