#include "cli/command_line.h"

#include <utility>

namespace vantrel::cli {

QStringList splitWords(const QString &text)
{
    QStringList words;
    QString word;
    bool inWord = false;
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\\') && i + 1 < text.size()) {
            word += text.at(++i);
            inWord = true;
        } else if (c == QLatin1Char('"')) {
            quoted = !quoted;
            inWord = true;
        } else if (c.isSpace() && !quoted) {
            if (inWord) words.append(std::exchange(word, {}));
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.append(word);
    return words;
}

CommandLine parseCommandLine(const QString &line)
{
    const QString trimmed = line.trimmed();
    qsizetype blank = 0;
    while (blank < trimmed.size() && !trimmed.at(blank).isSpace())
        ++blank;
    CommandLine parsed;
    parsed.name = trimmed.left(blank);
    parsed.rest = trimmed.mid(blank).trimmed();
    parsed.args = splitWords(parsed.rest);
    return parsed;
}

bool takeFlag(CommandLine &call, const QString &flag)
{
    if (call.args.value(0) == flag && call.rest.startsWith(flag)) {
        call.args.removeFirst();
        call.rest = call.rest.mid(flag.size()).trimmed();
        return true;
    }
    if (call.args.size() > 1 && call.args.last() == flag && call.rest.endsWith(flag)) {
        call.args.removeLast();
        call.rest = call.rest.chopped(flag.size()).trimmed();
        return true;
    }
    return false;
}

} // namespace vantrel::cli
