// The self-check driver: appended to the page in self-check mode, it drives the window once from top
// to bottom and hands its report to smoke_done, which ends the application with the verdict.
import { Checks } from "./checks";
import { done, log } from "./native";
import { reportOf, reportText, thrownReport, type Report } from "./report";
import { runSteps } from "./steps";

async function main(): Promise<void> {
  const checks = new Checks(log);
  let report: Report;
  try {
    report = reportOf(checks.problems, await runSteps(checks));
  } catch (error) {
    report = thrownReport(error);
  }
  try {
    await done(report.ok, reportText(report));
  } catch (failure) {
    // The time limit ends the run then; this line says why it did not end sooner.
    log("error", `smoke_done: ${failure instanceof Error ? failure.message : String(failure)}`);
  }
}

void main();
