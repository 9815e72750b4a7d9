// The screens' set-up. A screen shows what it loaded after a wait that can outlast Testing Library's
// one second on a busy machine: findBy… and waitFor wait up to 10 s, inside the test's own limit.

import { configure } from '@testing-library/react';

configure({ asyncUtilTimeout: 10_000 });
