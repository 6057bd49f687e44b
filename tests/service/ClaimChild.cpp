// Another instance claiming an hour: claims it, says "ours" or "other" on its output, then holds
// the claim until its input ends (and finishes the hour as "ok" or "failed", the fourth argument)
// or until it is killed.
#include "service/HourClaim.h"

#include <QCoreApplication>
#include <QDateTime>

#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() != 5)
        return 2;
    const QDateTime parsed = QDateTime::fromString(arguments[3], QStringLiteral("yyyy-MM-dd HH:mm"));
    const QDateTime slot(parsed.date(), parsed.time(), Qt::UTC);
    HourClaim claim(arguments[1], arguments[2], slot, {QStringLiteral("NEBENAN"),
                                                       QStringLiteral("Dienst"), 4711});
    const bool ours = claim.take() == HourClaim::Verdict::Ours;
    std::fputs(ours ? "ours\n" : "other\n", stdout);
    std::fflush(stdout);
    while (std::fgetc(stdin) != EOF) {
    }
    if (ours)
        claim.finish(arguments[4] == QLatin1String("ok"));
    return 0;
}
