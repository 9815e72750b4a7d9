// The shoot brief: the questionnaire a client fills in before the shoot, its page and its card. What the rest of the app may use of it.

export * from './projectBrief';
export * from './projectBriefPage';
