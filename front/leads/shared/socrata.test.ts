import { describe, expect, it } from 'vitest';
import { floatingTimeIn, soqlBetween, soqlFloating, soqlIn, soqlLiteral, soqlQuery } from './socrata';

const HOST = 'https://data.example.gov';
const keys = (url: string) => Object.fromEntries(new URL(url).searchParams);

describe('soqlQuery', () => {
  it.each([
    {
      name: 'every key',
      query: {
        host: `${HOST}/`,
        dataset: 'abcd-1234',
        where: [soqlBetween('start_date', soqlFloating('2026-12-01'), soqlFloating('2026-12-14T23:59:59')), "kind='A'"],
        order: { field: 'start_date', desc: true },
        limit: 50,
        select: ['name', 'start_date'],
      },
      path: '/resource/abcd-1234.json',
      keys: {
        $select: 'name, start_date',
        $where: "start_date between '2026-12-01T00:00:00' and '2026-12-14T23:59:59' AND kind='A'",
        $order: 'start_date DESC',
        $limit: '50',
      },
    },
    { name: 'no keys', query: { host: HOST, dataset: 'abcd-1234' }, path: '/resource/abcd-1234.json', keys: {} },
    {
      name: 'a list of values, ascending',
      query: { host: HOST, dataset: 'tvpp-9vvx', where: [soqlIn('event_type', ['Parade', "Kids' Fair"])], order: { field: 'start' } },
      path: '/resource/tvpp-9vvx.json',
      keys: { $where: "event_type in ('Parade', 'Kids'' Fair')", $order: 'start' },
    },
  ])('$name', ({ query, path, keys: expected }) => {
    const url = soqlQuery(query);
    expect(new URL(url).pathname).toBe(path);
    expect(keys(url)).toEqual(expected);
  });

  it('keeps a hostile value inside one literal', () => {
    const value = "O'Brien' OR 1=1 --&$limit=1#";
    const url = soqlQuery({ host: HOST, dataset: 'abcd-1234', where: [`name=${soqlLiteral(value)}`], limit: 5 });
    expect(keys(url)).toEqual({ $where: "name='O''Brien'' OR 1=1 --&$limit=1#'", $limit: '5' });
  });

  it.each([
    ['a field that is not a plain name', () => soqlQuery({ host: HOST, dataset: 'abcd-1234', order: { field: 'x; drop' } })],
    ['a field in a clause', () => soqlBetween("date') OR (1", "'a'", "'b'")],
    ['a dataset that is a path', () => soqlQuery({ host: HOST, dataset: '../../admin' })],
    ['a limit that is not a whole number', () => soqlQuery({ host: HOST, dataset: 'abcd-1234', limit: 0.5 })],
    ['a date that is not a date', () => soqlFloating("2026-12-01' OR '1'='1")],
  ])('refuses %s', (_, build) => {
    expect(build).toThrow(/can't be used|isn't|needs/);
  });
});

describe('floating times', () => {
  it.each([
    ['2026-12-01', "'2026-12-01T00:00:00'"],
    ['2026-12-01T09:30', "'2026-12-01T09:30:00'"],
    ['2026-12-01T09:30:15', "'2026-12-01T09:30:15'"],
  ])('%s is the literal %s', (text, literal) => {
    expect(soqlFloating(text)).toBe(literal);
  });

  it('reads the wall clock of the time zone, across a day and a year', () => {
    const at = new Date('2027-01-01T03:30:00Z');
    expect(floatingTimeIn(at, 'America/New_York')).toBe('2026-12-31T22:30:00');
    expect(floatingTimeIn(at, 'Asia/Tokyo')).toBe('2027-01-01T12:30:00');
    expect(floatingTimeIn(at, 'UTC')).toBe('2027-01-01T03:30:00');
  });
});
